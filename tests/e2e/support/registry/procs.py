"""Processes and in-process servers of the registry fixtures: free loopback
ports, readiness waits, stop by PID, TLS contexts from the test CA."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "fixtures"))
from mtls_server import ensure_certs, free_port  # noqa: E402,F401  (shared with nginx)

HOST = "127.0.0.1"


def wait_listening(port: int, proc: subprocess.Popen = None, timeout=20.0):
    """Waits until something accepts connections on `port`; fails early when `proc` died."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process {proc.args[0]} ended with {proc.returncode} before listening")
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {HOST}:{port} after {timeout} s")


def stop_process(proc: subprocess.Popen, timeout=10.0):
    """Stops a process that a fixture started, by its PID only."""
    if proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def server_context(certs: dict) -> ssl.SSLContext:
    """TLS of a server that presents the test CA's certificate for 127.0.0.1."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["server_cert"], certs["server_key"])
    return ctx


def client_context(certs: dict) -> ssl.SSLContext:
    """TLS of a client that trusts the test CA only."""
    return ssl.create_default_context(cafile=certs["ca"])


class BackgroundServer:
    """A threaded HTTP(S) server of this process on a free loopback port; its
    handlers reach `owner` as `self.server.owner`."""

    def __init__(self, handler, owner, tls: ssl.SSLContext = None):
        self.httpd = ThreadingHTTPServer((HOST, 0), handler)
        self.httpd.daemon_threads = True
        self.httpd.owner = owner
        if tls is not None:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True,
                                                do_handshake_on_connect=False)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        return f"{HOST}:{self.port}"

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.address}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join()


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with kept-alive connections and no access lines on stderr.

    The head and the body of an answer go out as two writes; with Nagle's
    algorithm on, the second waits for the client's delayed acknowledgement of
    the first (40 ms on Linux), which no real server makes its clients wait:
    Go's net/http and nginx set TCP_NODELAY, and so do these servers."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send_whole(self, status, headers: dict, body: bytes):
        """Answers with a body of known length (none to a HEAD); returns the status."""
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        return status
