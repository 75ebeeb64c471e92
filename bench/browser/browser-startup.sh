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
sh "$src/scripts/make-test-ca.sh" "$build/test-ca"
exec sh "$src/tests/support/isolated-run.sh" --bundle "$build/test-ca/ca-bundle.crt" --empty-agent-config \
    --token bench-device-token -- \
    python3 "$here/browser_startup.py" --program "$build/app/TorvaneDesktop" \
    --bare "$build/bench/toast/bench_bare_webkit" --server "$src/tools/sample_server/sample_server.py" \
    --ca "$build/test-ca" "$@"
