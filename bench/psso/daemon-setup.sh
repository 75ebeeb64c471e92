# Sourced by the sign-on benchmarks after they set root, build and runs: re-runs
# the calling script inside isolated-run.sh with the test CA trusted, then
# starts the sample server (account "bench", $password) and a torvane-pssod on
# a profile naming it, in $work (removed at exit), and registers the device.
# Leaves: work, password, port, base.
if [ "${TORVANE_BENCH_INNER:-}" != 1 ]; then
    sh "$root/scripts/make-test-ca.sh" "$build/test-ca" >/dev/null
    TORVANE_BENCH_INNER=1 exec sh "$root/tests/support/isolated-run.sh" --bundle "$build/test-ca/ca-bundle.crt" -- \
        /bin/sh "$0" "$build" "$runs"
fi

work=$(mktemp -d)
server_pid= daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
password="bench password"
/usr/bin/python3 "$root/tools/sample_server/sample_server.py" --cert "$build/test-ca/server.crt" \
    --key "$build/test-ca/server.key" --port 0 --no-ipv6 --quiet \
    --state "{\"psso_users\": {\"bench\": \"$password\"}}" >"$work/server.out" &
server_pid=$!
while ! grep -q READY "$work/server.out" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/^READY //p' "$work/server.out")
base="https://localhost:$port/bench"

cat >"$work/profile.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>ExtensionData</key><dict><key>BaseURL</key><string>$base</string></dict>
<key>RegistrationToken</key><string>sample-registration-token</string>
</dict></plist>
PLIST
"$build/psso/torvane-pssod" --socket "$work/socket" --state-dir "$work/state" --profile "$work/profile.plist" \
    2>"$work/daemon.err" &
daemon_pid=$!
while [ ! -S "$work/socket" ]; do sleep 0.05; done
"$build/psso/torvane-psso" --socket "$work/socket" register-device >/dev/null
