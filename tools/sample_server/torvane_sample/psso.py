"""Platform SSO endpoints under api/mdm/apple/psso/ (after any base path).

By default this is a reference server that checks everything the device sends:

registration  POST form: device_uuid, device_signing_key, device_encryption_key,
              signing_key_id, encryption_key_id, registration_token. Both keys
              must be PUBLIC KEY armour around a 65-byte uncompressed P-256
              point, each key id the base64url SHA-256 of its point, and the
              token one of psso_registration_tokens. The device is stored
              under its signing key id. 200, else 400 (bad keys/ids) or 403
              (unknown token).
jwks          GET: {"keys": [EXTRA..., signing key ("use": "sig"), encryption
              key ("use": "enc")]}, both P-256, made on first use.
nonce         POST "grant_type=srv_challenge": {"Nonce": "<uuid>"}; each nonce
              is good for one token request within psso_nonce_lifetime_s.
token         POST "assertion=<JWS>": the ES256 signature is verified with the
              registered device key named by "kid"; exp = iat + 300, iat
              recent, request_nonce issued here and unused; the "assertion"
              claim (ECDH-ES / A256GCM JWE) is decrypted with the server key,
              its apu/apv checked, and the user name and password compared
              with psso_users. 200 when all holds, else 401. Verification uses
              jwcrypto (python3-jwcrypto), independent of the client's code.

Test overrides (state keys): psso_registration_status and psso_token_status
force an answer without checking; psso_jwks_status/psso_jwks_body/
psso_jwks_extra_keys, psso_nonce_status/psso_nonce_body/psso_nonce_value and
psso_delay_ms change the other answers; psso_redirects makes an endpoint
answer 307 to a given location. GET /__control/psso shows what was
recorded (registrations, devices, nonces, token requests and the outcome of
each check, the server keys including their private parts).
"""

import base64
import hashlib
import hmac
import json
import threading
import time
import uuid
from urllib.parse import parse_qs

from .core import EndpointGroup, HttpError, Response, json_response

PREFIX = r"(?:/[^/?#]+)*/api/mdm/apple/psso/"
REQUEST_LIFETIME_S = 300
ASSERTION_TYP = "platformsso-encrypted-login-assertion+jwt"
PEM_BEGIN = "-----BEGIN PUBLIC KEY-----"
PEM_END = "-----END PUBLIC KEY-----"


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64url_decode(text):
    if not isinstance(text, str) or "=" in text:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _party_info(*elements):
    return b"".join(len(e).to_bytes(4, "big") + e for e in elements)


def _form(body):
    """A form body as {name: value} (last value wins); ValueError if not UTF-8."""
    fields = parse_qs(body.decode("utf-8"), keep_blank_values=True, strict_parsing=False)
    return {k: v[-1] for k, v in fields.items()}


def _point_from_pem(text):
    """The 65-byte point inside PUBLIC KEY armour; ValueError otherwise."""
    from cryptography.hazmat.primitives.asymmetric import ec
    lines = text.split("\n")
    if len(lines) < 3 or lines[0] != PEM_BEGIN or lines[-1] != PEM_END:
        raise ValueError("not PUBLIC KEY armour")
    body = lines[1:-1]
    if any(len(line) > 64 for line in body) or any(len(line) != 64 for line in body[:-1]):
        raise ValueError("armour lines are not 64 characters")
    point = base64.b64decode("".join(body), validate=True)
    if len(point) != 65 or point[0] != 4:
        raise ValueError("not a 65-byte uncompressed point")
    ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)  # on the curve
    return point


def _key_id(point):
    return _b64url(hashlib.sha256(point).digest())


class Rejected(Exception):
    """A token request that fails a check; the reason goes to the control view."""


class PlatformSSO(EndpointGroup):
    defaults = {
        # null: check the registration; a number: answer it without checking.
        "psso_registration_status": None,
        "psso_registration_tokens": ["sample-registration-token"],
        "psso_jwks_status": 200,
        # A string sent verbatim instead of the key set.
        "psso_jwks_body": None,
        # JWK objects placed before the server's keys in "keys".
        "psso_jwks_extra_keys": [],
        "psso_nonce_status": 200,
        # A string sent verbatim instead of {"Nonce": ...}.
        "psso_nonce_body": None,
        # The nonce handed out; null gives a fresh random one per request.
        "psso_nonce_value": None,
        "psso_nonce_lifetime_s": 300,
        # null: verify the login request; a number: answer it without checking.
        "psso_token_status": None,
        # Identity-provider accounts: {"user name": "password"}.
        "psso_users": {},
        "psso_delay_ms": 0,
        # {"registration" | "jwks" | "nonce" | "token": location}: that endpoint
        # answers 307 with the location (before reading the request), unless
        # the request's query has "redirected" (so a location back to this
        # server with "?redirected=1" is answered normally).
        "psso_redirects": {},
    }

    def __init__(self, app):
        super().__init__(app)
        self._lock = threading.Lock()
        self._keys = None  # {"enc": (private JWK, public JWK), "sig": (...)}
        self.registrations = []
        self.devices = {}  # signing key id -> device
        self.nonces = []
        self._issued = {}  # nonce -> expiry (monotonic seconds)
        self.token_requests = []
        self.token_checks = []

    def routes(self):
        return [
            ("POST", PREFIX + "registration", self._redirectable("registration", self.registration)),
            ("GET", PREFIX + "jwks", self._redirectable("jwks", self.jwks)),
            ("POST", PREFIX + "nonce", self._redirectable("nonce", self.nonce)),
            ("POST", PREFIX + "token", self._redirectable("token", self.token)),
            ("GET", r"/__control/psso", self.control_view),
            ("POST", r"/__control/psso/clear", self.control_clear),
        ]

    def _redirectable(self, name, handler):
        def serve(req, **kwargs):
            location = (self.state.snapshot()["psso_redirects"] or {}).get(name)
            if location and "redirected" not in req.query:
                return Response(307, b"", "text/plain; charset=utf-8", [("Location", location)])
            return handler(req, **kwargs)
        return serve

    def server_keys(self):
        """The server's encryption and signing key pairs as JWKs, made on first use."""
        with self._lock:
            if self._keys is None:
                # Imported here: key generation is the only user, and the
                # import would slow every start-up.
                from cryptography.hazmat.primitives.asymmetric import ec
                self._keys = {}
                for use, alg in (("enc", "ECDH-ES"), ("sig", "ES256")):
                    priv = ec.generate_private_key(ec.SECP256R1())
                    nums = priv.private_numbers()
                    pub = {"kty": "EC", "crv": "P-256", "use": use, "alg": alg,
                           "kid": "torvane-sample-%s-%s" % (use, uuid.uuid4().hex[:8]),
                           "x": _b64url(nums.public_numbers.x.to_bytes(32, "big")),
                           "y": _b64url(nums.public_numbers.y.to_bytes(32, "big"))}
                    self._keys[use] = (dict(pub, d=_b64url(nums.private_value.to_bytes(32, "big"))), pub)
            return self._keys

    def server_key(self):
        return self.server_keys()["enc"]

    def _form_or_400(self, req):
        try:
            return _form(req.body)
        except ValueError:
            raise HttpError(400, "body is not a UTF-8 form")

    # Registration

    def registration(self, req):
        fields = self._form_or_400(req)
        st = self.state.snapshot()
        with self._lock:
            self.registrations.append(fields)
        if st["psso_registration_status"] is not None:
            return Response(int(st["psso_registration_status"]), b"", "text/plain", delay_ms=st["psso_delay_ms"])
        status, body = self._register(fields, st)
        return json_response(body, status, delay_ms=st["psso_delay_ms"])

    def _register(self, fields, st):
        names = ("device_uuid", "device_signing_key", "device_encryption_key", "signing_key_id",
                 "encryption_key_id", "registration_token")
        missing = [n for n in names if n not in fields]
        if missing or len(fields) != len(names):
            return 400, {"error": "invalid_request", "missing": missing,
                         "unexpected": sorted(set(fields) - set(names))}
        points = {}
        for which in ("signing", "encryption"):
            try:
                points[which] = _point_from_pem(fields["device_%s_key" % which])
            except ValueError as e:
                return 400, {"error": "invalid_key", "key": which, "reason": str(e)}
            if not hmac.compare_digest(_key_id(points[which]), fields["%s_key_id" % which]):
                return 400, {"error": "invalid_key_id", "key": which}
        token = fields["registration_token"]
        if not any(hmac.compare_digest(token.encode(), t.encode()) for t in st["psso_registration_tokens"] or []):
            return 403, {"error": "unknown_registration_token"}
        device = {"device_uuid": fields["device_uuid"],
                  "signing_key_id": fields["signing_key_id"], "signing_point": _b64url(points["signing"]),
                  "encryption_key_id": fields["encryption_key_id"],
                  "encryption_point": _b64url(points["encryption"])}
        with self._lock:
            self.devices[fields["signing_key_id"]] = device
        return 200, {"registered": fields["signing_key_id"]}

    # Key set and nonce

    def jwks(self, req):
        st = self.state.snapshot()
        if st["psso_jwks_body"] is not None:
            return Response(int(st["psso_jwks_status"]), st["psso_jwks_body"], "application/json",
                            delay_ms=st["psso_delay_ms"])
        keys = self.server_keys()
        published = list(st["psso_jwks_extra_keys"] or []) + [keys["sig"][1], keys["enc"][1]]
        return json_response({"keys": published}, int(st["psso_jwks_status"]), delay_ms=st["psso_delay_ms"])

    def nonce(self, req):
        st = self.state.snapshot()
        if req.body != b"grant_type=srv_challenge":
            return json_response({"error": "unsupported_grant_type"}, 400)
        if st["psso_nonce_body"] is not None:
            return Response(int(st["psso_nonce_status"]), st["psso_nonce_body"], "application/json",
                            delay_ms=st["psso_delay_ms"])
        value = st["psso_nonce_value"] or str(uuid.uuid4())
        status = int(st["psso_nonce_status"])
        with self._lock:
            self.nonces.append(value)
            if 200 <= status <= 299:
                self._issued[value] = time.monotonic() + float(st["psso_nonce_lifetime_s"])
        return json_response({"Nonce": value}, status, delay_ms=st["psso_delay_ms"])

    # Token

    def token(self, req):
        fields = self._form_or_400(req)
        st = self.state.snapshot()
        with self._lock:
            self.token_requests.append(fields)
        if st["psso_token_status"] is not None:
            status = int(st["psso_token_status"])
        else:
            if "assertion" not in fields or len(fields) != 1:
                return json_response({"error": "invalid_request"}, 400, delay_ms=st["psso_delay_ms"])
            check = {"result": "accepted"}
            try:
                check["username"] = self._verify(fields["assertion"], st)
                status = 200
            except Rejected as e:
                check = {"result": "rejected", "reason": str(e)}
                status = 401
            with self._lock:
                self.token_checks.append(check)
        body = {"token_type": "Bearer"} if 200 <= status <= 299 else {"error": "invalid_grant"}
        return json_response(body, status, delay_ms=st["psso_delay_ms"])

    def _verify(self, login_request, st):
        """The user name of a login request that passes every check; Rejected otherwise."""
        from jwcrypto import jwe, jwk, jws
        from jwcrypto.common import JWException

        parts = login_request.split(".")
        if len(parts) != 3:
            raise Rejected("not a compact JWS")
        try:
            header = json.loads(_b64url_decode(parts[0]))
        except ValueError:
            raise Rejected("undecodable JWS header")
        if not isinstance(header, dict) or header.get("alg") != "ES256" or header.get("typ") != "JWT":
            raise Rejected("JWS header is not ES256/JWT")
        with self._lock:
            device = self.devices.get(header.get("kid"))
        if device is None:
            raise Rejected("no registered device with this kid")
        point = _b64url_decode(device["signing_point"])
        device_key = jwk.JWK(kty="EC", crv="P-256", x=_b64url(point[1:33]), y=_b64url(point[33:]))
        signed = jws.JWS()
        try:
            signed.deserialize(login_request)
            signed.verify(device_key, alg="ES256")
            claims = json.loads(signed.payload)
        except (JWException, ValueError) as e:
            raise Rejected("signature does not verify: %s" % e)

        if not isinstance(claims, dict):
            raise Rejected("claims are not an object")
        iat, exp = claims.get("iat"), claims.get("exp")
        if type(iat) is not int or type(exp) is not int or exp != iat + REQUEST_LIFETIME_S:
            raise Rejected("exp is not iat + 300")
        now = time.time()
        if not (now - REQUEST_LIFETIME_S <= iat <= now + 60):
            raise Rejected("iat is not recent")
        if claims.get("version") != "1.0" or claims.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            raise Rejected("wrong version or grant_type")
        request_nonce = claims.get("request_nonce")
        with self._lock:
            deadline = self._issued.pop(request_nonce, None) if isinstance(request_nonce, str) else None
        if deadline is None:
            raise Rejected("request_nonce was not issued here or was used before")
        if time.monotonic() > deadline:
            raise Rejected("request_nonce expired")
        username = claims.get("username")
        if not isinstance(username, str) or claims.get("sub") != username:
            raise Rejected("username and sub differ")

        enc_private = jwk.JWK(**self.server_keys()["enc"][0])
        encrypted = jwe.JWE()
        try:
            encrypted.deserialize(claims.get("assertion", ""), key=enc_private)
            protected = json.loads(_b64url_decode(claims["assertion"].split(".")[0]))
            plaintext = json.loads(encrypted.payload)
        except (JWException, ValueError, KeyError, AttributeError) as e:
            raise Rejected("assertion does not decrypt: %s" % e)
        if protected.get("alg") != "ECDH-ES" or protected.get("enc") != "A256GCM" \
                or protected.get("typ") != ASSERTION_TYP:
            raise Rejected("assertion header is not ECDH-ES/A256GCM with the login assertion typ")
        try:
            epk = protected["epk"]
            epk_point = b"\x04" + _b64url_decode(epk["x"]) + _b64url_decode(epk["y"])
            apu = _b64url_decode(protected["apu"])
            apv = _b64url_decode(protected["apv"])
        except (KeyError, TypeError, ValueError):
            raise Rejected("assertion header lacks epk, apu or apv")
        enc_public = self.server_keys()["enc"][1]
        server_point = b"\x04" + _b64url_decode(enc_public["x"]) + _b64url_decode(enc_public["y"])
        if apu != _party_info(b"APPLE", epk_point):
            raise Rejected("apu is not APPLE + ephemeral point")
        if apv != _party_info(b"Apple", server_point, request_nonce.encode("utf-8")):
            raise Rejected("apv is not Apple + server point + request nonce")

        password = plaintext.get("password") if isinstance(plaintext, dict) else None
        expected = (st["psso_users"] or {}).get(username)
        if not isinstance(password, str) or expected is None \
                or not hmac.compare_digest(password.encode("utf-8"), str(expected).encode("utf-8")):
            raise Rejected("unknown user or wrong password")
        return username

    # Control

    def control_view(self, req):
        with self._lock:
            doc = {"registrations": list(self.registrations), "devices": dict(self.devices),
                   "nonces": list(self.nonces), "token_requests": list(self.token_requests),
                   "token_checks": list(self.token_checks)}
        keys = self.server_keys()
        doc["server_key"] = keys["enc"][0]
        doc["server_signing_key"] = keys["sig"][0]
        return json_response(doc)

    def reset(self):
        with self._lock:
            self.registrations.clear()
            self.devices.clear()
            self.nonces.clear()
            self._issued.clear()
            self.token_requests.clear()
            self.token_checks.clear()

    def control_clear(self, req):
        self.reset()
        return json_response({"ok": True})
