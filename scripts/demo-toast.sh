#!/usr/bin/env bash
# The main job against the bundled sample server: starts the sample management
# server on loopback with a test CA (trusted only inside a private mount
# namespace), then runs `TorvaneDesktop notify` for one of its toast pages on a
# virtual X display and private session bus, and prints what the command said.
#   scripts/demo-toast.sh [BUILD_DIR] [TOAST_PAGE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
page=${2:-/toast/ready}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/make-test-ca.sh" "$work/ca" >/dev/null

cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
read -r server origin < <("$ROOT/tools/sample_server/start_sample_server.py" --ca "$WORK/ca" \
  --log "$WORK/server.out") || true
[ -n "${origin:-}" ] || { echo "demo: the sample server did not start" >&2; exit 1; }
trap 'kill $server 2>/dev/null || true' EXIT
url="$origin$PAGE"
echo "\$ TorvaneDesktop notify --url $url"
set +e
XDG_RUNTIME_DIR="$WORK" "$BUILD/app/TorvaneDesktop" notify --url "$url"
status=$?
set -e
echo "(exit status $status)"
# Leave a shown toast up for a moment so that it can be seen, then end it.
sleep "${TORVANE_DEMO_LINGER:-3}"
pkill -f -- "--url $url --detached-child" 2>/dev/null || true
INNER

NO_AT_BRIDGE=1 ROOT=$root WORK=$work BUILD=$build PAGE=$page \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$root/tests/support/isolated-run.sh" --bundle "$work/ca/ca-bundle.crt" -- bash "$work/inner.sh"
