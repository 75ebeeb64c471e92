#!/bin/sh
# A sign-in through the PAM stack with pam_torvane.so, as a login program
# makes it (pam_start to pam_end, the password from the conversation), against
# torvane-pssod and the sample server over verified loopback HTTPS:
#   online   the daemon's check at the server (nonce, login request, token),
#            beside the same three requests made by curl in one run: the ratio
#            of the medians (target 1.2). The rounds are 200 ms apart, as two
#            logins are: after answering, the daemon spends about 70 ms on the
#            password's yescrypt verifier, and a check that comes meanwhile
#            waits for it (back to back, the rounds show that cost too);
#   offline  the server stopped: the saved verifier answers (target 100 ms).
#
# Usage: bench/psso/pam_vs_curl.sh [BUILD_DIR] [RUNS]
# Needs root (the daemon's state directory is root's) and tests/support/isolated-run.sh.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)  # PAM reads a relative module path below its own folder
runs=${2:-50}

. "$root/bench/psso/daemon-setup.sh"
. "$root/bench/psso/curl-floor.sh"

"$build/psso/torvane-psso" --socket "$work/socket" register-user --account bench --user bench --no-interaction >/dev/null
mkdir "$work/pam.d"
echo "auth required $build/psso/pam_torvane.so socket=$work/socket timeout=20" >"$work/pam.d/torvane-bench"
check() {
    printf '%s\n' "$password" | "$build/bench/psso/pam_check_bench" --confdir "$work/pam.d" --service torvane-bench \
        --user bench --runs "$runs" --pause-ms "$2" --expect success >"$work/$1.out" || { cat "$work/$1.out" >&2; exit 1; }
    cat "$work/$1.out" >&2
    sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' "$work/$1.out"
}

echo "online check through pam_torvane.so and torvane-pssod (pam_start to pam_end):"
online=$(check online 200 | tail -1)
echo "the same, back to back:"
check back-to-back 0 >/dev/null
curl_three_requests
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
echo "offline check (server stopped, the saved verifier answers):"
offline=$(check offline 0 | tail -1)

awk -v online="$online" -v curl="$curl_total_ms" -v offline="$offline" 'BEGIN {
    ratio = online / curl
    printf "ratio online/curl (medians) %.2f (target 1.2)%s\n", ratio, ratio <= 1.2 ? "" : "  -- over target"
    printf "offline median %.1f ms (target 100 ms)%s\n", offline, offline <= 100 ? "" : "  -- over target"
}'
