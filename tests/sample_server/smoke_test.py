#!/usr/bin/python3
"""Smoke test of the sample server, run inside isolated-run.sh (test CA trusted).

Starts the server on an ephemeral port and talks to it with certificate
verification on: Python's default SSL context (which reads the system bundle,
here the bind-mounted one) and, when installed, the curl tool without -k.

  smoke_test.py --server PATH --cert CRT --key KEY --other-ca OTHER_CA_CRT
"""

import argparse
import json
import select
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

TOKEN = "smoke-Token_1"


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print("PASS %s" % name)
        else:
            self.failed += 1
            print("FAIL %s %s" % (name, detail))
        sys.stdout.flush()


def fetch(url, method="GET", body=None, context=None, headers=None):
    """(status, headers, body bytes); HTTP errors are answers too."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    ctx = context or ssl.create_default_context()
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx), NoRedirect)
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def start_server(args):
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, args.server, "--port", "0", "--cert", args.cert,
                             "--key", args.key, "--token", TOKEN, "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    line = proc.stdout.readline() if ready else ""
    elapsed = time.monotonic() - t0
    if not line.startswith("READY "):
        proc.kill()
        raise SystemExit("server did not start: %r %s" % (line, proc.stderr.read()))
    return proc, int(line.split()[1]), elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--other-ca", required=True)
    args = ap.parse_args()

    c = Checks()
    proc, port, elapsed = start_server(args)
    print("server READY on port %d after %.3f s" % (port, elapsed))
    c.check("server starts in under a second", elapsed < 1.0, "%.3f s" % elapsed)
    base = "https://127.0.0.1:%d" % port
    alt = "https://localhost:%d" % port
    try:
        # Device page, both loopback names (the certificate covers both).
        for origin in (base, alt):
            st, _, body = fetch(origin + "/device/%s/self-service" % TOKEN)
            text = body.decode()
            c.check("self-service page via %s" % origin, st == 200 and "Update all" in text
                    and "Install all (" in text, "status %d" % st)
        st, _, body = fetch(base + "/device/%s/software?category_id=42" % TOKEN)
        c.check("software page shows the category", st == 200 and 'data-category-id="42"' in body.decode())

        # Summary JSON.
        st, hdrs, body = fetch(base + "/api/v1/torvane/device/%s/desktop" % TOKEN)
        doc = json.loads(body) if st == 200 else {}
        c.check("summary JSON", st == 200 and doc.get("failing_policies_count") == 2
                and "failing_unhidden_policies_count" in doc
                and hdrs.get("Content-Type") == "application/json", "%d %r" % (st, body))

        # Wrong token.
        st, _, _ = fetch(base + "/api/v1/torvane/device/not-the-token/desktop")
        c.check("wrong token on the API gives 401", st == 401, str(st))
        st, _, _ = fetch(base + "/device/not-the-token/policies")
        c.check("wrong token on a page gives 401", st == 401, str(st))

        # Control API: change the count, read it back through the API.
        st, _, body = fetch(base + "/__control/state", "POST",
                            {"failing_policies_count": 5, "failing_unhidden_policies_count": "absent"})
        c.check("control: set state", st == 200 and json.loads(body)["failing_policies_count"] == 5)
        st, _, body = fetch(base + "/api/v1/torvane/device/%s/desktop" % TOKEN)
        c.check("summary follows the control API", st == 200 and json.loads(body) == {"failing_policies_count": 5},
                body.decode(errors="replace"))
        st, _, _ = fetch(base + "/__control/state", "POST", {"no_such_key": 1})
        c.check("control: unknown key refused", st == 400, str(st))

        # Refetch and the request log (full paths, token visible to tests).
        st, _, _ = fetch(base + "/api/v1/torvane/device/%s/refetch" % TOKEN, "POST")
        c.check("refetch POST", st == 200, str(st))
        st, _, body = fetch(base + "/__control/requests?path_contains=/refetch")
        reqs = json.loads(body)["requests"]
        c.check("request log records the refetch with its token",
                len(reqs) == 1 and reqs[0]["method"] == "POST" and TOKEN in reqs[0]["path"], body[:300])

        # Transparency redirect, not followed.
        st, hdrs, _ = fetch(base + "/api/latest/torvane/device/%s/transparency" % TOKEN)
        c.check("transparency redirect", st == 302 and (hdrs.get("Location") or "").startswith("https://"),
                "%d %s" % (st, hdrs.get("Location")))

        # Error page switch.
        fetch(base + "/__control/state", "POST", {"error_pages": ["self-service"]})
        st, _, body = fetch(base + "/device/%s/self-service" % TOKEN)
        text = body.decode()
        c.check("error page switch", st == 200 and "Something went wrong" in text
                and "Please contact your IT admin" in text)

        # Download headers.
        st, hdrs, _ = fetch(base + "/downloads/enrollment.mobileconfig")
        c.check("profile download headers", st == 200
                and hdrs.get("Content-Type") == "application/x-apple-aspen-config"
                and "attachment" in (hdrs.get("Content-Disposition") or ""))

        # Beacon events and waiting.
        st, _, _ = fetch(base + "/__beacon/event", "POST", {"kind": "click", "button": "update_all"})
        st2, _, body = fetch(base + "/__control/wait?what=events&kind=click&count=1&timeout_ms=2000")
        st3, _, clicks = fetch(base + "/__control/clicks")
        c.check("click beacon counted", st == 204 and st2 == 200 and json.loads(clicks).get("update_all") == 1,
                "%d %d %s" % (st, st2, clicks))

        # Platform SSO endpoints (any base path in front).
        psso = base + "/tenant/api/mdm/apple/psso/"
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        st, _, body = fetch(psso + "jwks")
        keys = json.loads(body).get("keys", []) if st == 200 else []
        c.check("psso: key set with a signing key, then an EC P-256 enc key", len(keys) == 2
                and keys[0]["use"] == "sig" and keys[1]["use"] == "enc"
                and keys[1]["kty"] == "EC" and keys[1]["crv"] == "P-256" and len(keys[1]["x"]) == 43
                and all("d" not in k for k in keys), body[:200])
        req = urllib.request.Request(psso + "nonce", data=b"grant_type=srv_challenge", headers=form)
        with urllib.request.urlopen(req, context=ssl.create_default_context(), timeout=10) as r:
            nonce = json.loads(r.read()).get("Nonce")
        c.check("psso: nonce", isinstance(nonce, str) and len(nonce) == 36, str(nonce))
        fetch(base + "/__control/state", "POST", {"psso_token_status": 401})
        req = urllib.request.Request(psso + "token", data=b"assertion=a.b.c", headers=form)
        try:
            urllib.request.urlopen(req, context=ssl.create_default_context(), timeout=10)
            st = 200
        except urllib.error.HTTPError as e:
            st = e.code
        st2, _, body = fetch(base + "/__control/psso")
        view = json.loads(body)
        c.check("psso: token answer set by the control API and recorded",
                st == 401 and view["token_requests"] == [{"assertion": "a.b.c"}] and "d" in view["server_key"],
                "%d %s" % (st, body[:200]))

        # Reset.
        st, _, body = fetch(base + "/__control/reset", "POST")
        c.check("reset restores defaults", st == 200 and json.loads(body)["failing_policies_count"] == 2
                and json.loads(body)["error_pages"] == [])

        # Verification is really on: a context trusting only another CA refuses the server.
        other = ssl.create_default_context(cafile=args.other_ca)
        try:
            fetch(base + "/__control/health", context=other)
            c.check("an untrusted CA is refused", False, "request succeeded")
        except urllib.error.URLError as e:
            c.check("an untrusted CA is refused", isinstance(e.reason, ssl.SSLCertVerificationError), repr(e))

        # The curl tool, without -k, when it is installed.
        curl = shutil.which("curl")
        if curl:
            r = subprocess.run([curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                alt + "/device/%s/policies" % TOKEN], capture_output=True, text=True)
            c.check("curl verifies the server", r.returncode == 0 and r.stdout == "200", r.stdout + r.stderr)
        else:
            print("SKIP curl is not installed")

        # The access log never shows the token.
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            rc = None
        c.check("server ends on SIGTERM with status 0", rc == 0, str(rc))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    # A verbose run: its access log must not contain the token.
    proc = subprocess.Popen([sys.executable, args.server, "--port", "0", "--cert", args.cert,
                             "--key", args.key, "--token", TOKEN],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[1])
        fetch("https://127.0.0.1:%d/device/%s/self-service" % (port, TOKEN))
        fetch("https://127.0.0.1:%d/api/v1/torvane/device/%s/desktop" % (port, TOKEN))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
        c.check("access log redacts tokens", TOKEN not in out + err and "<token>" in err, err)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    print("%d passed, %d failed" % (c.passed, c.failed))
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
