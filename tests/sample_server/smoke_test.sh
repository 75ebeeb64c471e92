#!/bin/sh
# Smoke test of the sample server: makes a test CA in a temporary directory,
# then runs smoke_test.py inside a private mount namespace that trusts it.
# Exits non-zero on any failure; prints "N passed, N failed".
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/torvane-smoke.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

"$root/scripts/make-test-ca.sh" "$tmp/ca"
# A second, unrelated CA: the server must be refused when only it is trusted.
"$root/scripts/make-test-ca.sh" "$tmp/other-ca"

# Running the generator again keeps the existing files.
sum_before=$(cat "$tmp/ca/ca.crt" "$tmp/ca/server.crt" | cksum)
"$root/scripts/make-test-ca.sh" "$tmp/ca"
sum_after=$(cat "$tmp/ca/ca.crt" "$tmp/ca/server.crt" | cksum)
if [ "$sum_before" != "$sum_after" ]; then
    echo "FAIL make-test-ca.sh is not idempotent"
    echo "0 passed, 1 failed"
    exit 1
fi

"$root/tests/support/isolated-run.sh" --bundle "$tmp/ca/ca-bundle.crt" -- \
    /usr/bin/python3 "$here/smoke_test.py" \
    --server "$root/tools/sample_server/sample_server.py" \
    --cert "$tmp/ca/server.crt" --key "$tmp/ca/server.key" \
    --other-ca "$tmp/other-ca/ca.crt"
