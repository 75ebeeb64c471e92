"""Platform SSO endpoints under api/mdm/apple/psso/ (after any base path).

registration  POST, form body: recorded; answers psso_registration_status
jwks          GET: {"keys": [...]} with the server's encryption key (EC P-256,
              "use": "enc"), generated on first use; psso_jwks_body replaces it
nonce         POST "grant_type=srv_challenge": {"Nonce": "..."}
token         POST "assertion=...": recorded; answers psso_token_status

The token endpoint does not check the login request; a test decides the
answer with psso_token_status (200 accepted, 401 wrong credentials, ...) and
can inspect and decrypt what was sent: GET /__control/psso gives the recorded
exchanges and the server key including its private part.
"""

import base64
import threading
import uuid
from urllib.parse import parse_qs

from .core import EndpointGroup, HttpError, Response, json_response

PREFIX = r"(?:/[^/?#]+)*/api/mdm/apple/psso/"


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _form(body):
    """A form body as {name: value} (last value wins); ValueError if not UTF-8."""
    fields = parse_qs(body.decode("utf-8"), keep_blank_values=True, strict_parsing=False)
    return {k: v[-1] for k, v in fields.items()}


class PlatformSSO(EndpointGroup):
    defaults = {
        "psso_registration_status": 200,
        "psso_jwks_status": 200,
        # A string sent verbatim instead of the key set.
        "psso_jwks_body": None,
        # JWK objects placed before the server's key in "keys".
        "psso_jwks_extra_keys": [],
        "psso_nonce_status": 200,
        # A string sent verbatim instead of {"Nonce": ...}.
        "psso_nonce_body": None,
        # The nonce handed out; null gives a fresh random one per request.
        "psso_nonce_value": None,
        "psso_token_status": 200,
        "psso_delay_ms": 0,
    }

    def __init__(self, app):
        super().__init__(app)
        self._lock = threading.Lock()
        self._key = None  # (private JWK dict, public JWK dict)
        self.registrations = []
        self.nonces = []
        self.token_requests = []

    def routes(self):
        return [
            ("POST", PREFIX + "registration", self.registration),
            ("GET", PREFIX + "jwks", self.jwks),
            ("POST", PREFIX + "nonce", self.nonce),
            ("POST", PREFIX + "token", self.token),
            ("GET", r"/__control/psso", self.control_view),
            ("POST", r"/__control/psso/clear", self.control_clear),
        ]

    def server_key(self):
        """The server's encryption key pair as JWKs, made on first use."""
        with self._lock:
            if self._key is None:
                # Imported here: key generation is the only user, and the
                # import would slow every start-up.
                from cryptography.hazmat.primitives.asymmetric import ec
                priv = ec.generate_private_key(ec.SECP256R1())
                nums = priv.private_numbers()
                pub = {"kty": "EC", "crv": "P-256", "use": "enc", "alg": "ECDH-ES",
                       "kid": "torvane-sample-enc-" + uuid.uuid4().hex[:8],
                       "x": _b64url(nums.public_numbers.x.to_bytes(32, "big")),
                       "y": _b64url(nums.public_numbers.y.to_bytes(32, "big"))}
                self._key = (dict(pub, d=_b64url(nums.private_value.to_bytes(32, "big"))), pub)
            return self._key

    def _form_or_400(self, req):
        try:
            return _form(req.body)
        except ValueError:
            raise HttpError(400, "body is not a UTF-8 form")

    def registration(self, req):
        fields = self._form_or_400(req)
        with self._lock:
            self.registrations.append(fields)
        return Response(int(self.state["psso_registration_status"]), b"", "text/plain",
                        delay_ms=self.state["psso_delay_ms"])

    def jwks(self, req):
        st = self.state.snapshot()
        if st["psso_jwks_body"] is not None:
            return Response(int(st["psso_jwks_status"]), st["psso_jwks_body"], "application/json",
                            delay_ms=st["psso_delay_ms"])
        keys = list(st["psso_jwks_extra_keys"] or []) + [self.server_key()[1]]
        return json_response({"keys": keys}, int(st["psso_jwks_status"]), delay_ms=st["psso_delay_ms"])

    def nonce(self, req):
        st = self.state.snapshot()
        if req.body != b"grant_type=srv_challenge":
            return json_response({"error": "unsupported_grant_type"}, 400)
        if st["psso_nonce_body"] is not None:
            return Response(int(st["psso_nonce_status"]), st["psso_nonce_body"], "application/json",
                            delay_ms=st["psso_delay_ms"])
        value = st["psso_nonce_value"] or str(uuid.uuid4())
        with self._lock:
            self.nonces.append(value)
        return json_response({"Nonce": value}, int(st["psso_nonce_status"]), delay_ms=st["psso_delay_ms"])

    def token(self, req):
        fields = self._form_or_400(req)
        with self._lock:
            self.token_requests.append(fields)
        status = int(self.state["psso_token_status"])
        body = {"token_type": "Bearer"} if 200 <= status <= 299 else {"error": "invalid_grant"}
        return json_response(body, status, delay_ms=self.state["psso_delay_ms"])

    def control_view(self, req):
        with self._lock:
            doc = {"registrations": list(self.registrations), "nonces": list(self.nonces),
                   "token_requests": list(self.token_requests)}
        doc["server_key"] = self.server_key()[0]
        return json_response(doc)

    def reset(self):
        with self._lock:
            self.registrations.clear()
            self.nonces.clear()
            self.token_requests.clear()

    def control_clear(self, req):
        self.reset()
        return json_response({"ok": True})
