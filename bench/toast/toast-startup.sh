#!/bin/sh
# toast-startup.sh BUILD_DIR [toast_startup.py options...]
# Measures the toast's start-up and memory against a bare WebKitGTK program,
# on a private X server, in a private mount namespace that trusts the test CA.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [options]}" && pwd)
shift
sh "$src/scripts/make-test-ca.sh" "$build/test-ca"
exec sh "$src/tests/support/isolated-run.sh" --bundle "$build/test-ca/ca-bundle.crt" -- \
    python3 "$here/toast_startup.py" --program "$build/app/TorvaneDesktop" \
    --bare "$build/bench/toast/bench_bare_webkit" --server "$src/tools/sample_server/sample_server.py" \
    --ca "$build/test-ca" "$@"
