#!/usr/bin/env bash
# The main job: the dock application against the bundled sample server.
#
# Makes a throw-away test CA, starts the sample management server on loopback
# with three failing policies, and writes a throw-away agent configuration (the
# managed preferences naming the server, and a device token file). Inside a
# private mount namespace, where only these files and the test CA are seen
# (TLS verification stays on), it runs TorvaneDesktop.
#
# Without a display (no $DISPLAY): on Xvfb with a private session bus; it waits
# for the window, saves a screenshot, prints the badge count the program
# published, hands a deep link to the running instance as a second launch
# would, and quits it with Ctrl+Q. On a desktop: the real window, until you
# quit it.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
program=$build/app/TorvaneDesktop
[ -x "$program" ] || { echo "demo: no program at $program: run scripts/build.sh first" >&2; exit 2; }
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefs=$(setting AgentPreferencesPath)
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$root/scripts/make-test-ca.sh" "$work/ca" >/dev/null
# The device token is a secret: made here, never printed.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
read -r server origin < <("$root/tools/sample_server/start_sample_server.py" --ca "$work/ca" \
  --log "$work/server.out" --token "$token" --agent-plist "$work/agent/$(basename "$prefs")" \
  --state '{"failing_policies_count": 3, "failing_unhidden_policies_count": 3}') || true
[ -n "${origin:-}" ] || { echo "demo: the sample server did not start" >&2; exit 1; }
echo "Sample server: $origin (3 failing policies)"
echo "Agent configuration: $prefs and a device token file, visible to the program only"

# The program's own files (saved window frame, caches, downloads) go to the
# throw-away folder: a demo never touches the user's files.
mkdir -p "$work/home/Downloads"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache \
  XDG_DATA_HOME=$work/home/.local/share

isolated=("$root/tests/support/isolated-run.sh" --bundle "$work/ca/ca-bundle.crt"
  --agent-config "$work/agent" --agent-config-dir "$(dirname "$prefs")" --token "$token" --)

if [ -n "${DISPLAY:-}" ]; then
  echo "\$ TorvaneDesktop   (quit it with Ctrl+Q or its menu)"
  "${isolated[@]}" "$program"
  exit
fi

out=${TORVANE_DEMO_OUT:-$build/demo}
mkdir -p "$out"
cat >"$work/inner.sh" <<'INNER'
set -euo pipefail
dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry'" >"$WORK/badge.log" 2>/dev/null &
monitor=$!
sleep 0.3
echo "\$ TorvaneDesktop"
"$PROGRAM" 2>"$WORK/program.err" &
app=$!
trap 'kill $monitor $app 2>/dev/null || true' EXIT
# The window belongs to the program's window process, a child of the program.
window=
for _ in $(seq 600); do
  for pid in $(pgrep -P "$app"); do
    window=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Torvane Desktop$' 2>/dev/null | head -1) || true
    [ -n "$window" ] && break 2
  done
  sleep 0.1
done
[ -n "$window" ] || { echo "demo: no window appeared" >&2; cat "$WORK/program.err" >&2; exit 1; }
# The page has loaded when its spinner overlay is gone; a few seconds suffice on loopback.
sleep "${TORVANE_DEMO_SETTLE:-6}"
import -window root "$OUT/torvane-desktop.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "Window \"Torvane Desktop\": ${WIDTH}x${HEIGHT} at ${X},${Y}; screenshot: $OUT/torvane-desktop.png"
count=$(grep -A3 '"count"' "$WORK/badge.log" | sed -n 's/.*int64 \([0-9-]*\).*/\1/p' | tail -1)
echo "Launcher badge published on the session bus: ${count:-none}"
link='torvane://install-all?category_id=4'
echo "\$ TorvaneDesktop --open '$link'   (a second launch: hands the link to the first and exits)"
set +e; "$PROGRAM" --open "$link"; status=$?; set -e
echo "(exit status $status)"
for _ in $(seq 100); do
  clicks=$(curl -s "$ORIGIN/__control/clicks" || true)
  case $clicks in *install_all*) break ;; esac
  sleep 0.1
done
echo "Clicks the sample server recorded: $clicks"
import -window root "$OUT/torvane-desktop-install-all.png"
echo "Screenshot after the link: $OUT/torvane-desktop-install-all.png"
cat <<LINKS
Deep links to try against a running instance (TorvaneDesktop --open LINK):
  torvane://policies   torvane://software   torvane://self-service?category_id=4
  torvane://update-all torvane://install-all?category_id=4   torvane://refetch
LINKS
xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+q 2>/dev/null || xdotool key ctrl+q
set +e; timeout 20 tail --pid "$app" -f /dev/null; wait "$app"; status=$?; set -e
echo "Ctrl+Q: TorvaneDesktop exited with status $status"
INNER
# The private bus daemon's own complaints (fd limits, activation) are not the demo's.
NO_AT_BRIDGE=1 WORK=$work PROGRAM=$program OUT=$out ORIGIN=$origin \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1440x900x24" "${isolated[@]}" bash "$work/inner.sh" \
  2> >(grep -v '^dbus-daemon\[' >&2)
