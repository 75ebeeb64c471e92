#!/bin/sh
# browser-startup.sh BUILD_DIR [browser_startup.py options...]
# Measures the dock application's window (exec -> self-service page painted,
# PSS, idle CPU) beside a bare WebKitGTK program and Chromium's app window, on a
# private X server, in a private mount namespace that trusts the test CA and
# holds the agent's files.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [options]}" && pwd)
shift
# Chromium's app window is the comparison; it is installed for the benchmark
# only, not for the build and tests.
missing=""
for p in chromium libnss3-tools; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends $missing
fi
sh "$src/scripts/make-test-ca.sh" "$build/test-ca"
exec sh "$src/tests/support/isolated-run.sh" --bundle "$build/test-ca/ca-bundle.crt" --empty-agent-config \
    --token bench-device-token -- \
    python3 "$here/browser_startup.py" --program "$build/app/TorvaneDesktop" \
    --bare "$build/bench/toast/bench_bare_webkit" --server "$src/tools/sample_server/sample_server.py" \
    --ca "$build/test-ca" "$@"
