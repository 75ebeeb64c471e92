#!/bin/sh
# Checks the sample server's pages in WebKitGTK (needs a display: runs its own
# Xvfb and session bus). Makes a test CA in a temporary directory and runs
# pages_webkit_test.py in a private mount namespace that trusts it.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/torvane-webkit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

"$root/scripts/make-test-ca.sh" "$tmp/ca"
mkdir -p "$tmp/home" "$tmp/cache"
HOME=$tmp/home XDG_CACHE_HOME=$tmp/cache NO_AT_BRIDGE=1 "$root/tests/support/isolated-run.sh" --bundle "$tmp/ca/ca-bundle.crt" -- \
    "$root/tests/support/own-x-server.sh" 1280x800x24 dbus-run-session -- \
    /usr/bin/python3 "$here/pages_webkit_test.py" \
    --server "$root/tools/sample_server/sample_server.py" \
    --cert "$tmp/ca/server.crt" --key "$tmp/ca/server.key"
