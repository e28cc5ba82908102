"""Servers that try to steer the client: a redirect from https down to plain
http (refused on whichever hop it comes, before anything is sent to the http
address, and nothing of the run is committed) beside https redirects that are
still followed; and an index whose values carry terminal control characters,
which reach neither the console nor the log file raw."""
import hashlib
import os
import re
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from support.mirror_repos import SyntheticYum, real_apt, tree_digests
from support.orders import mirror_args, v2_order

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
import mtls_server  # noqa: E402

SYN = "r/x/syn-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
DOWNGRADE = "a request made over https is never continued over plain http"

# /clean/ serves the order as it is; /down/ is the same tree, but its primary
# index redirects to the plain-http server; /hop/ and /moved/ redirect every
# request over https, to /down/ and /clean/.
EXTRA_CONF = """
location ~ "^/down/(.*-primary\\.xml\\.gz)$" {{ return 302 http://127.0.0.1:{plain}/clean/$1; }}
location ~ "^/hop/(.*)$" {{ return 302 https://127.0.0.1:$server_port/down/$1; }}
location ~ "^/moved/(.*)$" {{ return 301 https://127.0.0.1:$server_port/clean/$1; }}
"""
# The plain-http server: it would serve the same files, so following the
# redirect would succeed; its access log shows whether anything was sent to it.
HTTP_CONF = """
server {{
    listen 127.0.0.1:{plain};
    root {docroot};
    access_log {log} conn;
}}
"""


class Server:
    def __init__(self, workdir: Path):
        workdir.mkdir(parents=True, exist_ok=True)
        self.plain_log = workdir / "plain-access.log"
        docroot = workdir / "docroot"
        certs = Path(os.environ.get("DS_BINARY_DIR", str(workdir))) / "test-fixtures" / "mtls-certs"
        self.workdir = workdir
        # The plain port is free when chosen but may be taken before nginx binds
        # it (tests run side by side); then nginx fails and another is tried. The
        # TLS port is never the plain one, or both would share one TLS socket.
        for attempt in range(5):
            self.plain_port = mtls_server.free_port()
            (workdir / "extra.conf").write_text(EXTRA_CONF.format(plain=self.plain_port))
            (workdir / "http.conf").write_text(
                HTTP_CONF.format(plain=self.plain_port, docroot=docroot, log=self.plain_log))
            try:
                self.info = mtls_server.start_server(str(workdir), certs=str(certs),
                                                     docroot=str(docroot),
                                                     extra_conf=str(workdir / "extra.conf"),
                                                     http_conf=str(workdir / "http.conf"),
                                                     avoid_ports={self.plain_port})
                break
            except RuntimeError:
                if attempt == 4:
                    raise
        self.url = self.info["url"]
        self.docroot = docroot
        (docroot / "down").symlink_to("clean")

    def plain_requests(self):
        time.sleep(0.2)  # nginx writes the access log line after the response
        return self.plain_log.read_text().splitlines() if self.plain_log.exists() else []

    def stop(self):
        mtls_server.stop_server(str(self.workdir))


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("nginx"))
    yield srv
    srv.stop()


@pytest.fixture(scope="module")
def order(server):
    """A yum order below /clean/ whose upstream has moved on after `first`."""
    v2_order(server.docroot / "clean", [SYN])
    repo = SyntheticYum(server.docroot / "clean" / SYN)
    repo.add("a", "1.0", b"a" * 3000)
    repo.write("1")
    return repo


def test_https_redirects_are_followed(ds, server, order, tmp_path):
    mirror = tmp_path / "mirror"
    res = ds.run("mirror", *mirror_args(f"{server.url}/moved", server.info, mirror), "--no-progress")
    assert res.code == 0, res.err
    assert tree_digests(mirror / SYN) == tree_digests(server.docroot / "clean" / SYN)


@pytest.mark.parametrize("prefix", ["down", "hop"])
def test_redirect_to_plain_http_is_refused_and_nothing_is_committed(ds, server, order, tmp_path,
                                                                     prefix):
    mirror = tmp_path / "mirror"
    assert ds.run("mirror", *mirror_args(f"{server.url}/clean", server.info, mirror)).code == 0
    before = tree_digests(mirror)
    order.add("b", "1.0", b"b" * 3000)
    order.write("2")
    try:
        primary = next((server.docroot / "clean" / SYN / "repodata").glob("*-primary.xml.gz")).name
        # The plain server would hand the file out.
        plain_url = f"http://127.0.0.1:{server.plain_port}/clean/{SYN}/repodata/{primary}"
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        assert direct.open(plain_url).status == 200
        seen = len(server.plain_requests())

        res = ds.run("mirror", *mirror_args(f"{server.url}/{prefix}", server.info, mirror))
        assert res.code == 255, res.err
        text = (f"refusing redirect from {server.url}/down/{SYN}/repodata/{primary} "
                f"to {plain_url}: {DOWNGRADE}")
        assert f"Error: {text}" in res.err, res.err
        assert text in res.out, res.out
        assert server.plain_requests()[seen:] == []
        assert tree_digests(mirror) == before
    finally:
        order.packages.pop()
        order.write("1")


# Window title, bell and clear-screen.
HOSTILE = b"\x1b]0;owned\x07\x1b[2J"
ESCAPED = r"\x1b]0;owned\x07\x1b[2J"


def raw_controls(text: bytes):
    return [c for c in (b"\x1b", b"\x07") if c in text]


def release_lines(repo: Path):
    release = repo / "dists/stable/Release"
    return release, release.read_bytes().split(b"\n")


def hostile_digest(repo: Path):
    """The first SHA256 digest of the Release starts with the hostile text."""
    release, lines = release_lines(repo)
    at = lines.index(b"SHA256:") + 1
    lines[at] = b" " + HOSTILE + lines[at][1 + len(HOSTILE):]
    release.write_bytes(b"\n".join(lines))
    return 'invalid hexadecimal digest "' + ESCAPED


def hostile_file_name(repo: Path):
    """A package whose file name holds the hostile text, listed in an index
    whose digest the Release states correctly."""
    index = repo / "dists/stable/main/binary-amd64/Packages"
    data = index.read_bytes() + (b"\nPackage: evil\nArchitecture: amd64\nVersion: 1.0\n"
                                 b"Filename: pool/main/e/evil" + HOSTILE + b"_1.0_amd64.deb\n"
                                 b"Size: 4\nSHA256: " + hashlib.sha256(b"evil").hexdigest().encode()
                                 + b"\n")
    index.write_bytes(data)
    release, lines = release_lines(repo)
    start = lines.index(b"SHA256:")
    for i in range(start + 1, len(lines)):
        if lines[i].endswith(b" main/binary-amd64/Packages"):
            lines[i] = b" %s %16d main/binary-amd64/Packages" % (
                hashlib.sha256(data).hexdigest().encode(), len(data))
    release.write_bytes(b"\n".join(lines))
    return "Download of pool/main/e/evil" + ESCAPED + "_1.0_amd64.deb failed: "


@pytest.mark.parametrize("make_hostile,logged", [(hostile_digest, False),
                                                 (hostile_file_name, True)])
def test_control_characters_of_an_index_are_escaped(ds, server, tmp_path, make_hostile, logged):
    prefix = make_hostile.__name__
    real_apt(server.docroot / prefix / APT)
    v2_order(server.docroot / prefix, [APT])
    escaped = make_hostile(server.docroot / prefix / APT)

    res = ds.run("mirror", *mirror_args(f"{server.url}/{prefix}", server.info, tmp_path / "m"))
    assert res.code == 255, res.err
    assert escaped in res.err, res.err
    for stream in (res.err, res.out):
        assert raw_controls(stream.encode()) == [], stream
    log = ds.log_file.read_bytes()
    assert (escaped.encode() in log) == logged, log
    # The line format's own colour escapes are the only ones in the file.
    assert raw_controls(re.sub(rb"\x1b\[(3[1-6]|0)m", b"", log)) == [], log
