#!/usr/bin/python3
"""Opens what psso-login-request produces with independent code.

jwcrypto (Debian's python3-jwcrypto) verifies the ES256 signature with the public half
of the device signing key and decrypts the assertion with the server's private key;
the Concat KDF and AES-GCM are also redone with python3-cryptography directly.

Usage: open_login_request.py PATH-TO-psso-login-request
"""

import base64
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.concatkdf import ConcatKDFHash
from jwcrypto import jwe, jwk, jws
from jwcrypto.common import JWException

TOOL = None
TIMEOUT = 30  # seconds; bounds a hung child, not a performance check

PASSWORD = "pä$$ \"word\" \\ /x"
USERNAME = "jöhn.doe/ÉQUIPE"
REQUEST_NONCE = "server-nonce-7f3a"
CLIENT_ID = "com.torvane.desktop.pssoextension"
KEY_ID = "kid-under-test"
UUID4_UPPER = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")


def b64url_decode(text):
    if "=" in text:
        raise ValueError("padding in base64url text")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def point_of(public_key):
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def party_info(*elements):
    return b"".join(struct.pack(">I", len(e)) + e for e in elements)


class Keys:
    def __init__(self, directory):
        self.signing = ec.generate_private_key(ec.SECP256R1())
        self.encryption = ec.generate_private_key(ec.SECP256R1())
        self.server = ec.generate_private_key(ec.SECP256R1())
        self.p384 = ec.generate_private_key(ec.SECP384R1())
        self.paths = {}
        self.write(directory, "signing.pem", self.signing)
        self.write(directory, "encryption.pem", self.encryption)
        self.write(directory, "server.pem", self.server.public_key())
        self.write(directory, "server-private.pem", self.server)
        self.write(directory, "p384.pem", self.p384)
        self.write(directory, "p384-public.pem", self.p384.public_key())
        garbage = os.path.join(directory, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n")
        self.paths["garbage.pem"] = garbage

    def write(self, directory, name, key):
        path = os.path.join(directory, name)
        if isinstance(key, ec.EllipticCurvePrivateKey):
            data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption())
        else:
            data = key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
        with open(path, "wb") as f:
            f.write(data)
        self.paths[name] = path


def run_tool(arguments, stdin):
    return subprocess.run([TOOL] + arguments, input=stdin.encode("utf-8"), capture_output=True, timeout=TIMEOUT)


class LoginRequestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.keys = Keys(cls.directory.name)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def arguments(self, **overrides):
        values = {
            "--signing-key": self.keys.paths["signing.pem"],
            "--encryption-key": self.keys.paths["encryption.pem"],
            "--server-key": self.keys.paths["server.pem"],
            "--client-id": CLIENT_ID,
            "--key-id": KEY_ID,
            "--username": USERNAME,
            "--request-nonce": REQUEST_NONCE,
        }
        values.update(overrides)
        arguments = []
        for name, value in values.items():
            if value is not None:
                arguments += [name, value]
        return arguments

    def login_request(self, password=PASSWORD, **overrides):
        result = run_tool(self.arguments(**overrides), password + "\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        output = result.stdout.decode("ascii")
        self.assertTrue(output.endswith("\n"))
        self.assertEqual(output.count("\n"), 1)
        return output.strip()

    def verified_claims(self, token):
        public = jwk.JWK.from_pem(self.keys.signing.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        signed = jws.JWS()
        signed.deserialize(token)
        signed.verify(public, alg="ES256")
        return json.loads(signed.payload)

    def test_signature_verifies_and_assertion_opens(self):
        token = self.login_request()
        parts = token.split(".")
        self.assertEqual(len(parts), 3)
        self.assertEqual(len(b64url_decode(parts[2])), 64)

        header = json.loads(b64url_decode(parts[0]))
        self.assertEqual(header, {"alg": "ES256", "typ": "JWT", "kid": KEY_ID})

        claims = self.verified_claims(token)
        self.assertEqual(set(claims), {"iss", "sub", "iat", "exp", "version", "grant_type", "assertion",
                                       "username", "nonce", "request_nonce", "jwe_crypto"})
        self.assertEqual(claims["iss"], CLIENT_ID)
        self.assertEqual(claims["sub"], USERNAME)
        self.assertEqual(claims["username"], USERNAME)
        self.assertEqual(claims["exp"], claims["iat"] + 300)
        self.assertEqual(claims["version"], "1.0")
        self.assertEqual(claims["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer")
        self.assertEqual(claims["request_nonce"], REQUEST_NONCE)
        self.assertRegex(claims["nonce"], UUID4_UPPER)
        crypto = claims["jwe_crypto"]
        self.assertEqual(set(crypto), {"alg", "enc", "apv"})
        self.assertEqual((crypto["alg"], crypto["enc"]), ("ECDH-ES", "A256GCM"))
        self.assertEqual(b64url_decode(crypto["apv"]),
                         party_info(b"Apple", point_of(self.keys.encryption.public_key()),
                                    claims["nonce"].encode("ascii")))

        server_private = jwk.JWK.from_pem(self.keys.server.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        encrypted = jwe.JWE()
        encrypted.deserialize(claims["assertion"], key=server_private)
        self.assertEqual(json.loads(encrypted.payload), {"password": PASSWORD})

        protected = json.loads(b64url_decode(claims["assertion"].split(".")[0]))
        self.assertEqual(protected["typ"], "platformsso-encrypted-login-assertion+jwt")
        self.assertEqual(b64url_decode(protected["apv"]),
                         party_info(b"Apple", point_of(self.keys.server.public_key()), REQUEST_NONCE.encode("ascii")))

    def test_content_key_recomputed_independently(self):
        token = self.login_request()
        assertion = self.verified_claims(token)["assertion"]
        part1, encrypted_key, iv, ciphertext, tag = assertion.split(".")
        self.assertEqual(encrypted_key, "")
        header = json.loads(b64url_decode(part1))
        self.assertEqual(set(header), {"alg", "enc", "typ", "epk", "apu", "apv"})
        self.assertEqual(set(header["epk"]), {"kty", "crv", "x", "y"})
        epk_point = b"\x04" + b64url_decode(header["epk"]["x"]) + b64url_decode(header["epk"]["y"])
        apu = b64url_decode(header["apu"])
        self.assertEqual(apu, party_info(b"APPLE", epk_point))
        apv = b64url_decode(header["apv"])

        epk = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), epk_point)
        z = self.keys.server.exchange(ec.ECDH(), epk)
        other_info = party_info(b"A256GCM", apu, apv) + struct.pack(">I", 256)
        key = ConcatKDFHash(algorithm=hashes.SHA256(), length=32, otherinfo=other_info).derive(z)
        sealed = b64url_decode(ciphertext) + b64url_decode(tag)
        plaintext = AESGCM(key).decrypt(b64url_decode(iv), sealed, part1.encode("ascii"))
        self.assertEqual(json.loads(plaintext), {"password": PASSWORD})

        # One changed character of the header must break the tag check. Pick a change
        # that keeps the header valid JSON with the same key material, so that the tag
        # is the only thing that can fail.
        tampered = self.tampered_header(part1)
        with self.assertRaises(InvalidTag):
            AESGCM(key).decrypt(b64url_decode(iv), sealed, tampered.encode("ascii"))
        server_private = jwk.JWK.from_pem(self.keys.server.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        with self.assertRaises(JWException):
            jwe.JWE().deserialize(".".join([tampered, encrypted_key, iv, ciphertext, tag]), key=server_private)

    def tampered_header(self, part1):
        original = json.loads(b64url_decode(part1))
        alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
        for position in range(len(part1)):
            for replacement in alphabet:
                if replacement == part1[position]:
                    continue
                candidate = part1[:position] + replacement + part1[position + 1:]
                try:
                    decoded = json.loads(b64url_decode(candidate))
                except (ValueError, UnicodeDecodeError):
                    continue
                if decoded == original:
                    continue
                if all(decoded.get(k) == original[k] for k in ("alg", "enc", "epk", "apu", "apv")):
                    return candidate
        self.fail("no one-character change keeps the header usable")

    def test_fresh_randomness_per_request(self):
        first = self.verified_claims(self.login_request())
        second = self.verified_claims(self.login_request())
        for name in ("nonce", "assertion"):
            self.assertNotEqual(first[name], second[name], name)
        self.assertNotEqual(first["jwe_crypto"]["apv"], second["jwe_crypto"]["apv"])

    def test_empty_password(self):
        claims = self.verified_claims(self.login_request(password=""))
        server_private = jwk.JWK.from_pem(self.keys.server.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
        encrypted = jwe.JWE()
        encrypted.deserialize(claims["assertion"], key=server_private)
        self.assertEqual(json.loads(encrypted.payload), {"password": ""})

    def test_default_key_id_is_the_device_key_identifier(self):
        token = self.login_request(**{"--key-id": None})
        header = json.loads(b64url_decode(token.split(".")[0]))
        digest = hashes.Hash(hashes.SHA256())
        digest.update(point_of(self.keys.signing.public_key()))
        self.assertEqual(header["kid"], b64url_encode(digest.finalize()))

    def test_bad_input_gets_one_message_and_a_failure_status(self):
        paths = self.keys.paths
        cases = [
            ("missing argument", {"--request-nonce": None}, "secret\n", 2, "missing --request-nonce"),
            ("password on the command line", {"--password": "secret"}, "secret\n", 2, "standard input"),
            ("unknown argument", {"--verbose": "1"}, "secret\n", 2, "unknown argument --verbose"),
            ("unreadable PEM", {"--signing-key": paths["signing.pem"] + ".missing"}, "secret\n", 1, "cannot read"),
            ("not a PEM key", {"--server-key": paths["garbage.pem"]}, "secret\n", 1, "no unencrypted PEM key"),
            ("public signing key", {"--signing-key": paths["server.pem"]}, "secret\n", 1, "private key"),
            ("P-384 signing key", {"--signing-key": paths["p384.pem"]}, "secret\n", 1, "secp384r1"),
            ("P-384 server key", {"--server-key": paths["p384-public.pem"]}, "secret\n", 1, "secp384r1"),
            ("no password", {}, "", 1, "no password"),
        ]
        for name, overrides, stdin, status, fragment in cases:
            with self.subTest(name):
                result = run_tool(self.arguments(**overrides), stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                message = result.stderr.decode("utf-8")
                self.assertEqual(message.count("\n"), 1, message)
                self.assertTrue(message.startswith("psso-login-request: "), message)
                self.assertIn(fragment, message)
                self.assertNotIn("secret", message)

    def test_help(self):
        result = run_tool(["--help"], "")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"--server-key", result.stdout)
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
