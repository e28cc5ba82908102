"""A token service for a registry with bearer-token authentication.

GET /token?service=...&scope=...&client_id=... with basic credentials answers
{"token", "access_token", "expires_in", "issued_at"}: a JWT (ES256) signed with
the key of the certificate that the registry trusts ("rootcertbundle"); the
certificate travels in the "x5c" header. The JWT itself stays valid for ten
minutes whatever "expires_in" says, so a client that refetches early or late
is told apart by the request log, not by the registry.

On demand it answers with a status of its own, with a body that is not JSON,
or without "expires_in". Every request is logged with its path, query and user."""
import base64
import datetime
import json
import secrets
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.x509.oid import NameOID

from .procs import BackgroundServer, QuietHandler, server_context

JWT_LIFETIME = 600


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SigningKey:
    """A P-256 key and a self-signed certificate of it, written as `pem_path`
    for the registry's "rootcertbundle"."""

    def __init__(self, pem_path: Path):
        self.key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "depotsync test token issuer")])
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                     .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                     .not_valid_before(now - datetime.timedelta(days=1))
                     .not_valid_after(now + datetime.timedelta(days=30))
                     .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                     .sign(self.key, hashes.SHA256()))
        pem_path.write_bytes(self.cert.public_bytes(serialization.Encoding.PEM))
        self.bundle = pem_path

    def jwt(self, claims: dict) -> str:
        der = self.cert.public_bytes(serialization.Encoding.DER)
        header = {"typ": "JWT", "alg": "ES256", "x5c": [base64.b64encode(der).decode()]}
        signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
        r, s = decode_dss_signature(self.key.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256())))
        return signing_input + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


@dataclass
class TokenRequest:
    path: str
    query: dict  # key -> list of values
    user: str    # the user named by the basic credentials, "" without any

    @property
    def scopes(self):
        return self.query.get("scope", [""])


def access_of(scopes):
    """The granted access: every action asked for, as the registry's claim list."""
    access = []
    for text in scopes:
        parts = text.split(":")
        if len(parts) == 3:
            access.append({"type": parts[0], "name": parts[1], "actions": parts[2].split(",")})
    return access


class TokenServer:
    """The token service of the bearer-token registry, served from this process."""

    def __init__(self, certs: dict, workdir: Path, users: dict, service: str, issuer: str,
                 tls=True):
        self.users = dict(users)
        self.service = service
        self.issuer = issuer
        self.signing = SigningKey(workdir / "token-issuer.pem")
        self.expires_in = 300     # None: the answer has no "expires_in"
        self.faults = []          # [kind, remaining count]: "non-json" or a status code
        self.log = []
        self.tokens = []          # every token handed out
        self.lock = threading.Lock()
        self.server = BackgroundServer(TokenHandler, self, server_context(certs) if tls else None)
        self.realm = self.server.url + "/token"

    def fail(self, kind, times=1):
        """The next `times` answers are `kind`: "non-json" or an HTTP status code."""
        with self.lock:
            self.faults.append([kind, times])

    def reset(self, expires_in=300):
        with self.lock:
            self.faults.clear()
            self.log.clear()
            self.expires_in = expires_in

    def requests(self, scope_prefix=""):
        """Logged requests that asked for a scope starting with `scope_prefix`."""
        with self.lock:
            return [r for r in self.log if any(s.startswith(scope_prefix) for s in r.scopes)]

    def next_fault(self):
        with self.lock:
            if not self.faults:
                return None
            fault = self.faults[0]
            fault[1] -= 1
            if fault[1] <= 0:
                self.faults.pop(0)
            return fault[0]

    def issue(self, user: str, scopes) -> dict:
        now = int(time.time())
        token = self.signing.jwt({"iss": self.issuer, "sub": user, "aud": self.service,
                                  "exp": now + JWT_LIFETIME, "nbf": now - 10, "iat": now,
                                  "jti": secrets.token_hex(8), "access": access_of(scopes)})
        answer = {"token": token, "access_token": token,
                  "issued_at": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        with self.lock:
            self.tokens.append(token)
            if self.expires_in is not None:
                answer["expires_in"] = self.expires_in
        return answer

    def stop(self):
        self.server.stop()


class TokenHandler(QuietHandler):
    def _credentials(self):
        """The (user, password) of the basic credentials; None without any."""
        value = self.headers.get("Authorization", "")
        if not value.lower().startswith("basic "):
            return None
        try:
            user, _, password = base64.b64decode(value[6:]).decode().partition(":")
        except (ValueError, UnicodeDecodeError):
            return None
        return user, password

    def _answer(self, status, body: bytes, content_type="application/json"):
        self.send_whole(status, {"Content-Type": content_type}, body)

    def do_GET(self):
        owner = self.server.owner
        url = urlsplit(self.path)
        user, password = self._credentials() or ("", None)
        with owner.lock:
            owner.log.append(TokenRequest(url.path, parse_qs(url.query, keep_blank_values=True),
                                          user))
        fault = owner.next_fault()
        if url.path != "/token":
            self._answer(404, b'{"details":"not found"}')
        elif password is None or owner.users.get(user) != password or fault == 401:
            self._answer(401, b'{"details":"invalid credentials"}')
        elif fault == "non-json":
            self._answer(200, b"<html>maintenance</html>", "text/html")
        elif isinstance(fault, int):
            self._answer(fault, b'{"details":"injected"}')
        else:
            scopes = parse_qs(url.query).get("scope", [])
            self._answer(200, json.dumps(owner.issue(user, scopes)).encode())
