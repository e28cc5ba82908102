"""A TLS reverse proxy before a registry: forwards every request, streaming
bodies both ways, logs each request, answers the referrers API that the
registry lacks, and injects faults by method and path on demand.

Faults (`Front.fault(kind, method, path_regex, times, **params)`), each used
for the next `times` matching requests (None: every one):
  "status"     answer `status` (with `headers`, `body`) without forwarding
  "corrupt"    forward, then flip the first byte of the answer's body
  "body"       answer 200 with `body` and `headers` without forwarding
  "challenge"  answer 401 with the "Www-Authenticate" text `challenge`
  "unauth"     forward without the client's "Authorization", so the registry
               challenges a request that carried a valid token
  "relative"   forward; an absolute "Location" of the answer loses its scheme and host
  "elsewhere"  forward; an absolute "Location" of the answer names the server `host`
               (host and port) instead, as a registry names a storage host for uploads
  "delay"      wait `seconds`, then forward
  "hold"       wait until the threading.Event `until` is set (at most 120 s), then forward
  "stall"      read `read` bytes of the request body (default 64 KiB), then read
               nothing more and never answer until the front stops
`skip` lets that many matching requests with credentials pass untouched before
the fault applies (a manifest that the first authorized request still finds and
the second does not; a challenged request without credentials does not count).

The referrers it was told of (`set_referrers`) are its answer to the
referrers API; for any other digest the request goes on to the registry,
which has no such API and answers 404. A front made with `referrers_api`
stands for a registry that has one: a manifest pushed through it with a
"subject" is listed among that subject's referrers, its answer carries
"OCI-Subject", and a digest without referrers gets an empty index.

A front made with `authorize` (method, path -> an "Authorization" value) stands
for a storage host that authenticates by the URL: it forwards every request
with that value in place of the client's, whose own credentials only the log
records.
"""
import http.client
import json
import re
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit

from .images import OCI_INDEX, sha256
from .procs import BackgroundServer, QuietHandler, client_context, server_context

CHUNK = 1 << 16
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-authorization", "proxy-authenticate"}
REFERRERS = re.compile(r"^/v2/(.+)/referrers/(sha256:[0-9a-f]{64})$")
MANIFEST_PUT = re.compile(r"^/v2/(.+)/manifests/[^/]+$")


@dataclass
class Fault:
    kind: str
    method: str
    path: re.Pattern
    times: int
    params: dict
    skip: int = 0
    hits: int = 0
    seen: int = 0


@dataclass
class Logged:
    method: str
    path: str   # without the query
    query: str
    status: int = 0
    authorized: bool = False


@dataclass
class FrontState:
    log: list = field(default_factory=list)
    faults: list = field(default_factory=list)
    referrers: dict = field(default_factory=dict)  # (repository, digest) -> [descriptor]


class Front:
    def __init__(self, certs: dict, upstream: str, authorize=None, referrers_api=False):
        self.upstream = upstream
        self.authorize = authorize
        self.referrers_api = referrers_api
        self.upstream_tls = client_context(certs)
        self.state = FrontState()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.server = BackgroundServer(FrontHandler, self, server_context(certs))
        self.address = self.server.address

    def fault(self, kind, method=None, path=".*", times=1, skip=0, **params) -> Fault:
        f = Fault(kind, method, re.compile(path), times, params, skip)
        with self.lock:
            self.state.faults.append(f)
        return f

    def reset(self):
        """Drops the faults and the log; the referrers stay."""
        with self.lock:
            self.state.faults.clear()
            self.state.log.clear()

    def set_referrers(self, repository: str, digest: str, descriptors):
        with self.lock:
            self.state.referrers[(repository, digest)] = list(descriptors)

    def listed(self, repository, digest) -> bool:
        with self.lock:
            return bool(self.state.referrers.get((repository, digest)))

    def add_referrer(self, repository, subject, descriptor):
        with self.lock:
            found = self.state.referrers.setdefault((repository, subject), [])
            if all(d["digest"] != descriptor["digest"] for d in found):
                found.append(descriptor)

    def requests(self, method=None, path=".*"):
        """Logged requests matching `method` (None: any) and the path pattern."""
        pattern = re.compile(path)
        with self.lock:
            return [r for r in self.state.log
                    if (method is None or r.method == method) and pattern.search(r.path)]

    def take_fault(self, method, path, authorized=True):
        with self.lock:
            for f in self.state.faults:
                if (f.method is None or f.method == method) and f.path.search(path) and \
                        (f.times is None or f.hits < f.times):
                    if f.seen < f.skip:
                        f.seen += int(authorized)
                        continue
                    f.hits += 1
                    return f
        return None

    def stop(self):
        self.stopping.set()
        self.server.stop()


class FrontHandler(QuietHandler):
    @property
    def front(self) -> Front:
        return self.server.owner

    def handle_one(self):
        url = urlsplit(self.path)
        entry = Logged(self.command, url.path, url.query,
                       authorized="Authorization" in self.headers)
        with self.front.lock:
            self.front.state.log.append(entry)
        fault = self.front.take_fault(self.command, url.path, entry.authorized)
        kind = fault.kind if fault else None
        if kind == "delay":
            time.sleep(fault.params["seconds"])
        elif kind == "hold":
            fault.params["until"].wait(120)
        referrers = REFERRERS.match(url.path) if self.command == "GET" else None
        if kind == "stall":
            self.rfile.read(fault.params.get("read", CHUNK))
            self.front.stopping.wait()
            self.close_connection = True
        elif kind in ("status", "body", "challenge"):
            self.drain_body()
            entry.status = self.answer_fault(fault)
        elif referrers and (self.front.referrers_api or self.front.listed(*referrers.groups())):
            self.drain_body()
            entry.status = self.answer_referrers(*referrers.groups())
        else:
            entry.status = self.forward(fault)

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = handle_one

    # --- request bodies

    def body_chunks(self):
        """The request body in pieces, from Content-Length or chunked encoding."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                yield self.rfile.read(size)
                self.rfile.readline()
        remaining = int(self.headers.get("Content-Length") or 0)
        while remaining > 0:
            piece = self.rfile.read(min(CHUNK, remaining))
            if not piece:
                raise ConnectionError("request body ended early")
            remaining -= len(piece)
            yield piece

    def drain_body(self):
        for _ in self.body_chunks():
            pass

    # --- answers of the front itself

    def answer_referrers(self, repository, digest):
        with self.front.lock:
            found = self.front.state.referrers.get((repository, digest))
        if not found:
            return self.send_whole(404, {"Content-Type": "application/json"},
                                   b'{"errors":[{"code":"NAME_UNKNOWN","message":"no referrers"}]}')
        index = {"schemaVersion": 2, "mediaType": OCI_INDEX, "manifests": found}
        return self.send_whole(200, {"Content-Type": OCI_INDEX}, json.dumps(index).encode())

    def answer_fault(self, fault: Fault):
        p = fault.params
        if fault.kind == "challenge":
            return self.send_whole(401, {"Content-Type": "application/json",
                                         "Www-Authenticate": p["challenge"]},
                                   b'{"errors":[{"code":"UNAUTHORIZED","message":"injected"}]}')
        status = p.get("status", 200)
        body = p.get("body", b"")
        return self.send_whole(status, p.get("headers", {}), body if isinstance(body, bytes) else body.encode())

    # --- forwarding

    def forward(self, fault):
        kind = fault.kind if fault else None
        conn = http.client.HTTPSConnection(self.front.upstream, context=self.front.upstream_tls,
                                           timeout=120)
        try:
            chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
            conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            own_authorization = kind == "unauth" or self.front.authorize is not None
            for name, value in self.headers.items():
                if name.lower() in HOP_BY_HOP or (own_authorization and name.lower() == "authorization"):
                    continue
                conn.putheader(name, value)
            if self.front.authorize is not None:
                conn.putheader("Authorization", self.front.authorize(self.command, self.path))
            if chunked:
                conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            subject_of = self.front.referrers_api and self.command == "PUT" and \
                MANIFEST_PUT.match(urlsplit(self.path).path)
            kept = []
            for piece in self.body_chunks():
                if subject_of:
                    kept.append(piece)
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if chunked:
                conn.send(b"0\r\n\r\n")
            resp = conn.getresponse()
            extra = {}
            if subject_of and resp.status == 201:
                extra = self.take_subject(subject_of.group(1), b"".join(kept))
            return self.relay(resp, fault, extra)
        finally:
            conn.close()

    def take_subject(self, repository, body: bytes) -> dict:
        """Lists a pushed manifest with a "subject" as its subject's referrer."""
        try:
            doc = json.loads(body)
        except ValueError:
            return {}
        subject = doc.get("subject") if isinstance(doc, dict) else None
        if not isinstance(subject, dict) or "digest" not in subject:
            return {}
        descriptor = {"mediaType": doc.get("mediaType", ""), "digest": sha256(body),
                      "size": len(body)}
        if doc.get("artifactType"):
            descriptor["artifactType"] = doc["artifactType"]
        self.front.add_referrer(repository, subject["digest"], descriptor)
        return {"OCI-Subject": subject["digest"]}

    def relay(self, resp, fault, extra=None):
        kind = fault.kind if fault else None
        self.send_response(resp.status, resp.reason)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        length = resp.getheader("Content-Length")
        for name, value in resp.getheaders():
            if name.lower() in HOP_BY_HOP or name.lower() == "content-length":
                continue
            if kind == "relative" and name.lower() == "location":
                parts = urlsplit(value)
                value = parts.path + ("?" + parts.query if parts.query else "")
            if kind == "elsewhere" and name.lower() == "location" and urlsplit(value).netloc:
                value = urlsplit(value)._replace(netloc=fault.params["host"]).geturl()
            self.send_header(name, value)
        has_body = self.command != "HEAD" and resp.status not in (204, 304)
        if length is not None:
            self.send_header("Content-Length", length)
        elif has_body:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if not has_body:
            return resp.status
        first = kind == "corrupt"
        while True:
            piece = resp.read(CHUNK)
            if not piece:
                break
            if first:
                piece = bytes([piece[0] ^ 0xFF]) + piece[1:]
                first = False
            self.wfile.write(piece if length is not None else b"%x\r\n%s\r\n" % (len(piece), piece))
        if length is None:
            self.wfile.write(b"0\r\n\r\n")
        return resp.status
