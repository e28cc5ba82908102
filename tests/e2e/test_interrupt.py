"""An interrupt during a remote operation: the first SIGINT cancels the operation, the run
ends with "Mirror interrupted by signal" and exit status 1."""
import signal
import socket
import subprocess
import threading

import pytest

from support.cli import binary, signal_when


@pytest.fixture
def stalled_server():
    """A TCP listener on 127.0.0.1 that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = threading.Event()
    held = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)
            accepted.set()

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1], accepted
    listener.close()
    for conn in held:
        conn.close()


@pytest.fixture
def certificate(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    client = tmp_path / "client.pem"
    client.write_text(cert.read_text() + key.read_text())
    return cert, client


def test_first_interrupt_ends_the_operation_with_status_one(ds, stalled_server, certificate):
    port, accepted = stalled_server
    ca, client = certificate
    proc = subprocess.Popen(
        [binary(), "list", "remote", "repos", "--url", f"https://127.0.0.1:{port}",
         "--cacert", str(ca), "--cert", str(client), "--path", str(ds.home / "mirror")],
        env=ds.env, cwd=ds.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = signal_when(proc, lambda: accepted.wait(20), signal.SIGINT, timeout=20)
    assert proc.returncode == 1, (out, err)
    assert "Received signal interrupt; aborting\n" in err
    assert err.endswith("Mirror interrupted by signal\n"), err
