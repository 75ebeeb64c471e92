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
api="$base/api/mdm/apple/psso"

echo "plug-in check (jwks + nonce + login request + token), submit to result:"
printf '%s\n' "$password" | "$build/bench/psso/psso_check_bench" --base-url "$base" --state-dir "$work/state" \
    --user bench --runs "$runs"

# curl: a login request for a nonce fetched beforehand, then the three requests in one run.
curl -sS "$api/jwks" | /usr/bin/python3 -c '
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
key = [k for k in json.load(sys.stdin)["keys"] if k.get("use") == "enc"][0]
d = lambda s: int.from_bytes(base64.urlsafe_b64decode(s + "=" * (-len(s) % 4)), "big")
public = ec.EllipticCurvePublicNumbers(d(key["x"]), d(key["y"]), ec.SECP256R1()).public_key()
sys.stdout.write(public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode())
' >"$work/server.pem"
nonce=$(curl -sS -d grant_type=srv_challenge "$api/nonce" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["Nonce"])')
printf '%s\n' "$password" | "$build/assertion/tools/psso-login-request" --signing-key "$work/state/device-signing-key.pem" \
    --encryption-key "$work/state/device-encryption-key.pem" --server-key "$work/server.pem" \
    --client-id com.torvane.desktop.pssoextension --username bench --request-nonce "$nonce" | tr -d "\n" >"$work/request.jws"
echo "curl, the same three requests in one run (one connection):"
curl -sS -o /dev/null -w '  %{url_effective} HTTP %{http_code}  %{time_total}s\n' "$api/jwks" \
    --next -sS -o /dev/null -w '  %{url_effective} HTTP %{http_code}  %{time_total}s\n' -d grant_type=srv_challenge "$api/nonce" \
    --next -sS -o /dev/null -w '  %{url_effective} HTTP %{http_code}  %{time_total}s\n' \
    --data-urlencode "assertion@$work/request.jws" "$api/token" >"$work/curl.out"
cat "$work/curl.out"
awk '{ gsub("s$", "", $NF); total += $NF } END { printf "  total %.1f ms\n", total * 1000 }' "$work/curl.out"
