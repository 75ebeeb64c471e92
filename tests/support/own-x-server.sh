#!/bin/sh
# Runs COMMAND with a virtual X server of its own, and ends the server after it.
#   own-x-server.sh WxHxDEPTH COMMAND [ARGS...]
# The server takes a free display number itself (Xvfb -displayfd). xvfb-run -a
# picks the number before its server starts, and when several tests start at
# once one of them can end up on a display that refuses its clients (seen as
# "No display is available" from a program under test, about once in sixty
# parallel starts). Exits with COMMAND's status.
set -eu
screen=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/own-x-server.XXXXXX")
server=
cleanup() {
  [ -z "$server" ] || { kill "$server" 2>/dev/null || :; wait "$server" 2>/dev/null || :; }
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# One cookie for whatever display the server takes: an entry of the wildcard
# family with no display number matches them all. (The server reads every
# entry of the file, whatever its address.)
: >"$dir/Xauthority"
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$(mcookie)" |
  xauth -q -f "$dir/Xauthority" nmerge -
mkfifo "$dir/display"
Xvfb -displayfd 3 -auth "$dir/Xauthority" -nolisten tcp -screen 0 "$screen" 3>"$dir/display" 2>"$dir/server.log" &
server=$!
number=
read -r number <"$dir/display" || :
if [ -z "$number" ]; then
  echo "own-x-server.sh: Xvfb did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
fi
status=0
DISPLAY=:$number XAUTHORITY=$dir/Xauthority "$@" || status=$?
exit "$status"
