#!/bin/sh
# The interactive sign-in check's network part (key set, nonce, login request,
# token over loopback HTTPS to the sample server) from submit to result, as the
# plug-in does it: median of many runs. Beside it, the same three requests made
# by curl in one run (one connection), with a login request made beforehand.
#
# Usage: bench/psso/check_vs_curl.sh [BUILD_DIR] [RUNS]
# Needs root or unprivileged user namespaces (tests/support/isolated-run.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-50}

. "$root/bench/psso/daemon-setup.sh"
. "$root/bench/psso/curl-floor.sh"

echo "plug-in check (jwks + nonce + login request + token), submit to result:"
printf '%s\n' "$password" | "$build/bench/psso/psso_check_bench" --base-url "$base" --state-dir "$work/state" \
    --user bench --runs "$runs"

curl_three_requests
