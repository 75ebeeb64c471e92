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
/usr/bin/python3 "$ROOT/tools/sample_server/sample_server.py" --cert "$WORK/ca/server.crt" \
  --key "$WORK/ca/server.key" --port 0 --quiet >"$WORK/server.out" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q READY "$WORK/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/READY/ {print $2}' "$WORK/server.out")
url="https://127.0.0.1:$port$PAGE"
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
