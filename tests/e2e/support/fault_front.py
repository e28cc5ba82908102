"""A mutual-TLS front before the nginx delivery service that misbehaves on
purpose: for chosen paths it answers a status of its own, cuts a body after
half its bytes, or stops sending in the middle of one; everything else it
forwards (with the order's client certificate) and relays. It logs the path of
every request it receives.

Faults (`FaultFront.fault(kind, path_regex, times, every, **params)`); each
applies to the next `times` matching requests (None: every one), or with
`every=n` to every n-th matching request:
  "status"  answer `status` with `headers` (e.g. Retry-After; a callable value is
            called for each answer) and no body
  "cut"     send the head with the full Content-Length, then half the body, then close
  "stall"   send the head and half the body, then nothing until the front stops
  "limit"   a rate limiter: the first matching request fixes a time, the first
            whole second more than `hold` seconds ahead (`until`); every request
            before it is answered `status` with that time as an HTTP-date
            Retry-After, every one from then on is forwarded (`times` is unused;
            `hits` counts the refusals)
  "together" holds each matching request until `count` of them are in flight
            at once, then forwards them all; when they do not come together
            within `wait` seconds (default 30), the ones held are answered 504
            (`times` is unused; `broken` tells). A client that sends the
            requests one after another never gets past the first.
"""
import email.utils
import http.client
import math
import re
import ssl
import threading
import time
from dataclasses import dataclass, field

from .registry.procs import BackgroundServer, QuietHandler, server_context


@dataclass
class Fault:
    kind: str
    path: re.Pattern
    times: int = None
    every: int = None
    params: dict = field(default_factory=dict)
    seen: int = 0
    hits: int = 0
    until: float = None
    barrier: threading.Barrier = None
    broken: bool = False

    def applies(self) -> bool:
        """Counts one matching request; whether the fault takes it."""
        self.seen += 1
        if self.kind == "together":
            if self.barrier is None:
                self.barrier = threading.Barrier(self.params["count"])
            take = True
        elif self.kind == "limit":
            now = time.time()
            if self.until is None:
                self.until = math.floor(now + self.params.get("hold", 1)) + 1
            take = now < self.until
        elif self.every is not None:
            take = self.seen % self.every == 0
        else:
            take = self.times is None or self.hits < self.times
        self.hits += int(take)
        return take


class FaultFront:
    def __init__(self, info: dict):
        tls = server_context(info)
        tls.verify_mode = ssl.CERT_REQUIRED
        tls.load_verify_locations(info["ca"])
        self.upstream = info["url"].split("://", 1)[1]
        self.upstream_tls = ssl.create_default_context(cafile=info["ca"])
        self.upstream_tls.load_cert_chain(info["client_pem"])
        self.lock = threading.Lock()
        self.faults = []
        self.log = []
        self.stopping = threading.Event()
        self.server = BackgroundServer(FaultHandler, self, tls)
        self.url = self.server.url

    def fault(self, kind, path=".*", times=1, every=None, **params) -> Fault:
        f = Fault(kind, re.compile(path), times, every, params)
        with self.lock:
            self.faults.append(f)
        return f

    def reset(self):
        with self.lock:
            self.faults.clear()
            self.log.clear()

    def requests(self, path=".*"):
        """Paths of the logged requests that match `path`."""
        pattern = re.compile(path)
        with self.lock:
            return [p for p in self.log if pattern.search(p)]

    def take_fault(self, path):
        with self.lock:
            self.log.append(path)
            for f in self.faults:
                if f.path.search(path) and f.applies():
                    return f
        return None

    def stop(self):
        self.stopping.set()
        self.server.stop()


class FaultHandler(QuietHandler):
    @property
    def front(self) -> FaultFront:
        return self.server.owner

    def do_GET(self):
        fault = self.front.take_fault(self.path)
        if fault is not None and fault.kind == "together":
            try:
                fault.barrier.wait(fault.params.get("wait", 30))
            except threading.BrokenBarrierError:
                fault.broken = True
                self.send_whole(504, {}, b"")
                return
            fault = None
        if fault is not None and fault.kind == "limit":
            self.send_whole(fault.params.get("status", 429),
                            {"Retry-After": email.utils.formatdate(fault.until, usegmt=True)}, b"")
            return
        if fault is not None and fault.kind == "status":
            headers = {k: v() if callable(v) else v
                       for k, v in fault.params.get("headers", {}).items()}
            self.send_whole(fault.params["status"], headers, b"")
            return
        status, reason, headers, body = self.fetch()
        if fault is None or status != 200:
            self.send_whole(status, headers, body)
            return
        self.send_response(status, reason)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if fault.kind == "stall":
            self.front.stopping.wait()
        self.close_connection = True

    def fetch(self):
        conn = http.client.HTTPSConnection(self.front.upstream, context=self.front.upstream_tls,
                                           timeout=60)
        try:
            conn.request("GET", self.path)
            resp = conn.getresponse()
            body = resp.read()
            keep = {k: v for k, v in resp.getheaders()
                    if k.lower() in ("content-type", "last-modified", "etag")}
            return resp.status, resp.reason, keep, body
        finally:
            conn.close()
