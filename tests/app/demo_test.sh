#!/bin/sh
# The README's main job, as a newcomer runs it on a machine without a display:
# scripts/demo.sh against the sample server must find the window, publish the
# badge of three failing policies, hand a deep link to the running instance and
# quit on Ctrl+Q.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -eu
root=$1 build=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 240 "$root/scripts/demo.sh" "$build" >"$out" 2>&1 || status=$?
failed=0
expect() {
  grep -qF -- "$1" "$out" || { echo "demo: missing \"$1\"" >&2; failed=1; }
}
expect 'Window "Torvane Desktop": '
expect 'Launcher badge published on the session bus: 3'
expect '"install_all": 1'
expect 'Ctrl+Q: TorvaneDesktop exited with status 0'
for picture in torvane-desktop.png torvane-desktop-install-all.png; do
  [ -s "$build/demo/$picture" ] || { echo "demo: no $picture" >&2; failed=1; }
done
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  echo "demo exited with status $status; its output:" >&2
  cat "$out" >&2
  exit 1
fi
echo "demo: window, badge 3, deep link and Ctrl+Q as expected"
