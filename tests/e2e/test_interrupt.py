"""An interrupt during a remote operation: the first SIGINT or SIGTERM cancels the
operation, the run ends with "Mirror interrupted by signal" and exit status 1, whatever
request it was waiting for."""
import signal
import socket
import subprocess
import threading
import time

import pytest

from support.cli import binary, signal_when
from support.fault_front import FaultFront
from support.mirror_repos import SyntheticYum, real_apt, tree_digests
from support.orders import mirror_args, v2_order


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


YUM = "r/x/syn-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"


@pytest.fixture(scope="module")
def front(server):
    """A fault front before an order of one yum and one apt repository."""
    v2_order(server.docroot / "held", [YUM, APT])
    yum = SyntheticYum(server.docroot / "held" / YUM)
    yum.add("tool", "1.0", b"t" * 5000)
    yum.write()
    real_apt(server.docroot / "held" / APT)
    f = FaultFront(server.info)
    yield f
    f.stop()


# A server that asks for a pause of five minutes, or stops sending in the middle
# of the index (with the stall timeout off, nothing else would ever end the wait).
RETRY_AFTER = dict(kind="status", status=503, headers={"Retry-After": "300"})
STALL = dict(kind="stall")
YUM_INDEX = "/repodata/repomd.xml$"
APT_INDEX = "/dists/stable/Release$"

# command words, fault, path of the held request
HELD = {
    "mirror, yum index asks for a pause": (["mirror", "--repo", YUM, "--type", "yum",
                                            "--no-progress"], RETRY_AFTER, YUM_INDEX),
    "mirror, apt index stalls": (["mirror", "--repo", APT, "--type", "apt", "--no-progress"],
                                 STALL, APT_INDEX),
    "mirror diff, index asks for a pause": (["mirror", "diff", "--repo", YUM, "--type", "yum"],
                                            RETRY_AFTER, YUM_INDEX),
    "mirror diff, index stalls": (["mirror", "diff", "--repo", APT, "--type", "apt"], STALL,
                                  APT_INDEX),
    "list remote packages, index asks for a pause": (["list", "remote", "packages", "--repo", APT],
                                                     RETRY_AFTER, APT_INDEX),
    "list remote repos size, index stalls": (["list", "remote", "repos", "size"], STALL,
                                             YUM_INDEX),
}


@pytest.mark.parametrize("name", HELD)
def test_a_terminate_ends_a_command_held_by_its_index(ds, server, front, tmp_path, name):
    """The top-level index of a repository (repomd.xml, Release) is fetched within the
    command's cancellation like every other request: whatever holds it, a server's
    Retry-After or a stalled body, SIGTERM ends the command as an interrupt."""
    words, fault, path = HELD[name]
    front.reset()
    params = {k: v for k, v in fault.items() if k != "kind"}
    front.fault(fault["kind"], path, times=None, **params)
    mirror = tmp_path / "mirror"
    proc = subprocess.Popen(
        [binary(), *words, *mirror_args(f"{front.url}/held", server.info, mirror),
         "--stall-timeout", "0"],
        env=ds.env, cwd=ds.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def held():
        for _ in range(400):
            if front.requests(path) or proc.poll() is not None:
                break
            time.sleep(0.05)
        return bool(front.requests(path))

    out, err = signal_when(proc, held, signal.SIGTERM, timeout=30)
    assert proc.returncode == 1, (out, err)
    assert "Received signal terminated; aborting\n" in err
    assert err.endswith("Mirror interrupted by signal\n"), err
    # Nothing of a repository was committed, and no temporary file is left.
    for repo in (YUM, APT):
        assert tree_digests(mirror / repo) == {}, repo
