#!/bin/sh
# make-test-ca.sh OUTDIR
#
# Creates, if not already present and still valid, a private test CA and a
# server certificate signed by it for the names the sample server is reached
# under: DNS localhost, IP 127.0.0.1 and IP ::1, and the stand-in identity
# providers' names idp-one.torvane.test and idp-two.torvane.test (resolved to
# loopback by a hosts file inside the tests' mount namespace), and
# proxied.torvane.test (which only the tests' proxy resolves). Also writes
# OUTDIR/ca-bundle.crt: the system's CA bundle followed by the test CA, meant
# to be bind-mounted over /etc/ssl/certs/ca-certificates.crt inside a private
# mount namespace (tests/support/isolated-run.sh), never installed on the host.
#
# Files in OUTDIR:
#   ca.key, ca.crt          test CA (EC P-256, 10 years)
#   server.key, server.crt  server key and certificate (EC P-256, 1 year)
#   ca-bundle.crt           system CAs + test CA
#
# Idempotent and safe to run concurrently (flock on OUTDIR/.lock): existing
# files are kept while the server certificate verifies against the CA and is
# valid for at least one more day. Prints nothing on success.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
system_bundle=${SYSTEM_CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}

mkdir -p "$out"
chmod 0700 "$out"

exec 9>"$out/.lock"
flock 9

is_current() {
    [ -s "$out/ca.key" ] && [ -s "$out/ca.crt" ] && [ -s "$out/server.key" ] &&
        [ -s "$out/server.crt" ] && [ -s "$out/ca-bundle.crt" ] &&
        openssl x509 -in "$out/server.crt" -noout -checkend 86400 >/dev/null 2>&1 &&
        openssl x509 -in "$out/ca.crt" -noout -checkend 86400 >/dev/null 2>&1 &&
        openssl verify -CAfile "$out/ca.crt" "$out/server.crt" >/dev/null 2>&1 &&
        openssl x509 -in "$out/server.crt" -noout -ext subjectAltName 2>/dev/null | grep -q proxied.torvane.test
}

if is_current; then
    exit 0
fi

tmp=$(mktemp -d "$out/.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/ca.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_ca
[dn]
O = Torvane Test
CN = Torvane Test CA
[v3_ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EOF

cat >"$tmp/server.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1, DNS:idp-one.torvane.test, DNS:idp-two.torvane.test, DNS:proxied.torvane.test
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

q() { "$@" >/dev/null 2>&1 || { echo "make-test-ca: failed: $*" >&2; "$@" >&2 || true; exit 1; }; }

q openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/ca.key"
q openssl req -new -x509 -config "$tmp/ca.cnf" -key "$tmp/ca.key" -sha256 \
    -days 3650 -set_serial "0x$(openssl rand -hex 12)" -out "$tmp/ca.crt"

q openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/server.key"
q openssl req -new -key "$tmp/server.key" -subj "/O=Torvane Test/CN=localhost" -out "$tmp/server.csr"
q openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.crt" -CAkey "$tmp/ca.key" \
    -set_serial "0x$(openssl rand -hex 12)" -days 365 -sha256 \
    -extfile "$tmp/server.ext" -out "$tmp/server.crt"

if [ -r "$system_bundle" ]; then
    cat "$system_bundle" >"$tmp/ca-bundle.crt"
    # A bundle not ending in a line break would glue the next BEGIN line on.
    [ -z "$(tail -c 1 "$tmp/ca-bundle.crt")" ] || echo >>"$tmp/ca-bundle.crt"
else
    : >"$tmp/ca-bundle.crt"
fi
cat "$tmp/ca.crt" >>"$tmp/ca-bundle.crt"

chmod 0600 "$tmp/ca.key" "$tmp/server.key"
chmod 0644 "$tmp/ca.crt" "$tmp/server.crt" "$tmp/ca-bundle.crt"
# Keys first, bundle last: a reader that sees the bundle sees a complete set.
for f in ca.key ca.crt server.key server.crt ca-bundle.crt; do
    mv -f "$tmp/$f" "$out/$f"
done
