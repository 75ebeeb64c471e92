#!/usr/bin/python3
"""The sample server's sign-on endpoints as a reference server: what it accepts
and what it refuses, checked with requests made here (python3-cryptography for
the keys and the armour, the project's psso-login-request for login requests).
HTTPS with verification on: the client trusts the test CA explicitly.

Usage: reference_server_test.py SOURCE_DIR CA_DIR PSSO_LOGIN_REQUEST_TOOL
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
import ssl

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

SOURCE = CA = TOOL = None
PASSWORD = "correct horse battery staple"
TOKEN = "sample-registration-token"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def point_of(key):
    return key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def armour(body):
    text = base64.b64encode(body).decode()
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + \
        "\n-----END PUBLIC KEY-----"


def pem_file(directory, name, key, private=True):
    path = os.path.join(directory, name)
    if private:
        data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    else:
        data = key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    with open(path, "wb") as f:
        f.write(data)
    return path


class ReferenceServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        state = json.dumps({"psso_users": {"alice": PASSWORD}})
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE, "tools/sample_server/sample_server.py"), "--cert",
             os.path.join(CA, "server.crt"), "--key", os.path.join(CA, "server.key"), "--port", "0", "--quiet",
             "--no-ipv6", "--state", state], stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        assert line.startswith("READY "), line
        cls.origin = "https://localhost:%d" % int(line.split()[1])
        cls.api = cls.origin + "/t/api/mdm/apple/psso/"
        cls.context = ssl.create_default_context(cafile=os.path.join(CA, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        cls.server.stdout.close()
        cls.directory.cleanup()

    def request(self, url, data=None):
        body = None if data is None else (data if isinstance(data, bytes) else urllib.parse.urlencode(data).encode())
        req = urllib.request.Request(url, data=body)
        if body is not None and not url.endswith("/__control/state"):
            req.add_header("Content-Type", "application/x-www-form-urlencoded")
        try:
            with urllib.request.urlopen(req, context=self.context, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def control(self):
        return json.loads(self.request(self.origin + "/__control/psso")[1])

    def set_state(self, changes):
        self.request(self.origin + "/__control/state", json.dumps(changes).encode())

    def setUp(self):
        self.request(self.origin + "/__control/reset", b"")
        self.signing = ec.generate_private_key(ec.SECP256R1())
        self.encryption = ec.generate_private_key(ec.SECP256R1())

    def registration(self, **overrides):
        fields = {"device_uuid": "01234567-89ab-cdef-0123-456789abcdef",
                  "device_signing_key": armour(point_of(self.signing)),
                  "device_encryption_key": armour(point_of(self.encryption)),
                  "signing_key_id": b64url(hashlib.sha256(point_of(self.signing)).digest()),
                  "encryption_key_id": b64url(hashlib.sha256(point_of(self.encryption)).digest()),
                  "registration_token": TOKEN}
        fields.update(overrides)
        return {k: v for k, v in fields.items() if v is not None}

    def test_registration_checks(self):
        spki = self.signing.public_key().public_bytes(serialization.Encoding.DER,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo)
        other = b64url(hashlib.sha256(b"other").digest())
        off_curve = b"\x04" + b"\x00" * 31 + b"\x01" + b"\x00" * 31 + b"\x01"
        cases = [
            ("accepted", {}, 200),
            ("unknown registration token", {"registration_token": "guess"}, 403),
            ("signing key id of another key", {"signing_key_id": other}, 400),
            ("encryption key id of another key", {"encryption_key_id": other}, 400),
            ("SubjectPublicKeyInfo instead of the point", {"device_signing_key": armour(spki)}, 400),
            ("point not on the curve", {"device_encryption_key": armour(off_curve)}, 400),
            ("one line of armour", {"device_signing_key": armour(point_of(self.signing)).replace("\n", "", 2)}, 400),
            ("missing field", {"device_uuid": None}, 400),
            ("extra field", {"note": "x"}, 400),
        ]
        for name, overrides, status in cases:
            with self.subTest(name):
                self.request(self.origin + "/__control/psso/clear", b"")
                got, body = self.request(self.api + "registration", self.registration(**overrides))
                self.assertEqual(got, status, body)
                devices = self.control()["devices"]
                self.assertEqual(len(devices), 1 if status == 200 else 0)
        self.set_state({"psso_registration_status": 202})
        self.assertEqual(self.request(self.api + "registration", {"anything": "x"})[0], 202)

    def login_request(self, nonce, password=PASSWORD, username="alice", key_id=None, server_key=None):
        directory = self.directory.name
        if server_key is None:
            keys = json.loads(self.request(self.api + "jwks")[1])["keys"]
            self.assertEqual([k["use"] for k in keys], ["sig", "enc"])
            enc = keys[1]
            numbers = ec.EllipticCurvePublicNumbers(int.from_bytes(base64.urlsafe_b64decode(enc["x"] + "="), "big"),
                                                    int.from_bytes(base64.urlsafe_b64decode(enc["y"] + "="), "big"),
                                                    ec.SECP256R1())
            server_key = numbers.public_key()
        arguments = [TOOL, "--signing-key", pem_file(directory, "s.pem", self.signing),
                     "--encryption-key", pem_file(directory, "e.pem", self.encryption),
                     "--server-key", pem_file(directory, "server.pem", server_key, private=False),
                     "--client-id", "com.torvane.desktop.pssoextension", "--username", username,
                     "--request-nonce", nonce]
        if key_id:
            arguments += ["--key-id", key_id]
        result = subprocess.run(arguments, input=(password + "\n").encode(), capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()

    def nonce(self):
        status, body = self.request(self.api + "nonce", b"grant_type=srv_challenge")
        self.assertEqual(status, 200)
        return json.loads(body)["Nonce"]

    def token(self, login_request):
        return self.request(self.api + "token", {"assertion": login_request})[0]

    def test_token_checks(self):
        other_server = ec.generate_private_key(ec.SECP256R1()).public_key()

        def reused():
            nonce = self.nonce()
            self.assertEqual(self.token(self.login_request(nonce)), 200)
            return self.login_request(nonce)

        def expired():
            self.set_state({"psso_nonce_lifetime_s": -1})
            request = self.login_request(self.nonce())
            self.set_state({"psso_nonce_lifetime_s": 300})
            return request

        def tampered():
            header, claims, signature = self.login_request(self.nonce()).split(".")
            flipped = ("A" if signature[0] != "A" else "B") + signature[1:]
            return ".".join([header, claims, flipped])

        cases = [
            ("accepted", lambda: self.login_request(self.nonce()), 200, None),
            ("wrong password", lambda: self.login_request(self.nonce(), password="wrong"), 401,
             "unknown user or wrong password"),
            ("unknown user", lambda: self.login_request(self.nonce(), username="mallory"), 401,
             "unknown user or wrong password"),
            ("nonce used before", reused, 401, "request_nonce was not issued here or was used before"),
            ("nonce never issued", lambda: self.login_request("made-up"), 401,
             "request_nonce was not issued here or was used before"),
            ("nonce expired", expired, 401, "request_nonce expired"),
            ("unregistered kid", lambda: self.login_request(self.nonce(), key_id="someone-else"), 401,
             "no registered device with this kid"),
            ("signature tampered", tampered, 401, "signature does not verify"),
            ("assertion for another server key", lambda: self.login_request(self.nonce(), server_key=other_server),
             401, "assertion does not decrypt"),
            ("not a JWS", lambda: "a.b", 401, "not a compact JWS"),
        ]
        for name, make, status, reason in cases:
            with self.subTest(name):
                self.request(self.origin + "/__control/psso/clear", b"")
                self.assertEqual(self.request(self.api + "registration", self.registration())[0], 200)
                request = make()
                self.assertEqual(self.token(request), status)
                check = self.control()["token_checks"][-1]
                if status == 200:
                    self.assertEqual(check, {"result": "accepted", "username": "alice"})
                else:
                    self.assertEqual(check["result"], "rejected")
                    self.assertTrue(check["reason"].startswith(reason), check["reason"])
        self.assertEqual(self.request(self.api + "token", {"assertion": "x", "more": "y"})[0], 400)
        self.set_state({"psso_token_status": 503})
        self.assertEqual(self.request(self.api + "token", {"assertion": "x"})[0], 503)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    SOURCE, CA, TOOL = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
