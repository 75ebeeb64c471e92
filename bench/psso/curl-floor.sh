# Sourced by the sign-on benchmarks after daemon-setup.sh: the floor they are
# measured against. curl_three_requests makes a login request for a nonce
# fetched beforehand (with the device keys in $work/state), then sends the key
# set, nonce and token requests in one curl run (one connection), five times;
# it prints the first run's requests and leaves the median of the five sums,
# in ms, in $curl_total_ms.
curl_three_requests() {
    api="$base/api/mdm/apple/psso"
    curl -sS "$api/jwks" | /usr/bin/python3 -c '
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
key = [k for k in json.load(sys.stdin)["keys"] if k.get("use") == "enc"][0]
d = lambda s: int.from_bytes(base64.urlsafe_b64decode(s + "=" * (-len(s) % 4)), "big")
public = ec.EllipticCurvePublicNumbers(d(key["x"]), d(key["y"]), ec.SECP256R1()).public_key()
sys.stdout.write(public.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode())
' >"$work/server.pem"
    nonce=$(curl -sS -d grant_type=srv_challenge "$api/nonce" |
        /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["Nonce"])')
    printf '%s\n' "$password" | "$build/assertion/tools/psso-login-request" \
        --signing-key "$work/state/device-signing-key.pem" --encryption-key "$work/state/device-encryption-key.pem" \
        --server-key "$work/server.pem" --client-id com.torvane.desktop.pssoextension --username bench \
        --request-nonce "$nonce" | tr -d "\n" >"$work/request.jws"
    format='  %{url_effective} HTTP %{http_code}  %{time_total}s\n'
    : >"$work/curl.totals"
    for round in 1 2 3 4 5; do
        curl -sS -o /dev/null -w "$format" "$api/jwks" \
            --next -sS -o /dev/null -w "$format" -d grant_type=srv_challenge "$api/nonce" \
            --next -sS -o /dev/null -w "$format" --data-urlencode "assertion@$work/request.jws" "$api/token" \
            >"$work/curl.out"
        [ "$round" = 1 ] && cp "$work/curl.out" "$work/curl.first"
        awk '{ gsub("s$", "", $NF); total += $NF } END { printf "%.2f\n", total * 1000 }' "$work/curl.out" \
            >>"$work/curl.totals"
    done
    curl_total_ms=$(sort -n "$work/curl.totals" | sed -n 3p)
    echo "curl, the same three requests in one run (one connection), first of five runs:"
    cat "$work/curl.first"
    echo "  median of five totals: $curl_total_ms ms"
}
