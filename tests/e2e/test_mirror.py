"""The mirror commands against real servers: full mirrors of yum and apt
repositories equal upstream byte for byte, a second run fetches only the
top-level metadata, latest-only with old-package removal, the faults that must
leave the previous mirror intact, single packages by name, and index paths
that would leave the repository."""
import http.server
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from support.cli import binary
from support.mirror_repos import SyntheticYum, modes, real_apt, real_yum, temp_files, tree_digests
from support.orders import mirror_args, v2_order

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
import mtls_server  # noqa: E402

YUM1 = "r/x/base-1.0-amd64_acme_linux_8-yum"
YUM2 = "r/x/tool-2.0-amd64_acme_linux_9-yum"
APT1 = "r/x/base-1.0-amd64_acme_linux_8-apt"
APT2 = "r/x/tool-2.0-amd64_acme_linux_9-apt"
SYN = "r/x/syn-1.0-amd64_acme_linux_8-yum"

# A 500 for one package of the "f500" order; a slow line for the "slow" order.
EXTRA_CONF = """
location ~ "^/f500/.*/Packages/d-" { return 500; }
location ^~ /slow/ { limit_rate 256k; }
"""


class Server:
    def __init__(self, workdir: Path):
        workdir.mkdir(parents=True, exist_ok=True)
        conf = workdir / "extra.conf"
        conf.write_text(EXTRA_CONF)
        certs = Path(os.environ.get("DS_BINARY_DIR", str(workdir))) / "test-fixtures" / "mtls-certs"
        self.workdir = workdir
        self.info = mtls_server.start_server(str(workdir), certs=str(certs), extra_conf=str(conf))
        self.url = self.info["url"]
        self.docroot = Path(self.info["docroot"])
        self.log = Path(self.info["access_log"])

    def stop(self):
        mtls_server.stop_server(str(self.workdir))

    def mark(self):
        return self.log.stat().st_size if self.log.exists() else 0

    def requests(self, since=0):
        """(status, uri) of the requests logged after `since` (a mark)."""
        time.sleep(0.2)  # nginx writes the access log line after the response
        with open(self.log, "rb") as f:
            f.seek(since)
            return [(int(line.split()[2]), line.split()[4].decode())
                    for line in f.read().splitlines()]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("nginx"))
    yield srv
    srv.stop()


def run(ds, *args, timeout=120):
    return ds.run(*args, timeout=timeout)


def test_full_mirror_equals_upstream_and_second_run_downloads_no_package(ds, server, tmp_path):
    order = server.docroot / "full"
    v2_order(order, [YUM1, YUM2, APT1, APT2])
    for path, build in ((YUM1, real_yum), (YUM2, real_yum), (APT1, real_apt), (APT2, real_apt)):
        build(order / path)
    mirror = tmp_path / "mirror"
    args = mirror_args(f"{server.url}/full", server.info, mirror)

    res = run(ds, "mirror", *args, "--no-progress")
    assert res.code == 0, res.err
    for i, path in enumerate(sorted([YUM1, YUM2, APT1, APT2]), 1):
        assert f"Mirroring {i}/4 {path}" in res.err
        assert tree_digests(order / path) == tree_digests(mirror / path), path
    assert set(modes(mirror / "r").values()) == {0o644}
    res = run(ds, "verify", "--path", str(mirror))
    assert res.code == 0, res.err
    for path in (YUM1, YUM2, APT1, APT2):
        assert f"Repository {path}: verified" in res.err

    before = tree_digests(mirror)
    mark = server.mark()
    res = run(ds, "mirror", *args)
    assert res.code == 0, res.err
    fetched = sorted(uri for _, uri in server.requests(mark))
    expected = ["/full/entitlements.json", "/full/location_group_declarations.json"]
    for path in (YUM1, YUM2):
        expected += [f"/full/{path}/repodata/repomd.xml{ext}" for ext in ("", ".asc", ".key")]
    for path in (APT1, APT2):
        # The signed forms are asked for on every run too (these suites have none).
        expected += [f"/full/{path}/dists/stable/{name}"
                     for name in ("Release", "InRelease", "Release.gpg")]
    assert fetched == sorted(expected)
    assert tree_digests(mirror) == before


def test_latest_with_remove_old_keeps_only_newest_and_ties(ds, server, tmp_path):
    order = server.docroot / "latest"
    v2_order(order, [SYN, APT1])
    repo = SyntheticYum(order / SYN)
    old = repo.add("tool", "1.0", b"tool one")
    other = repo.add("lib", "3.0", b"lib three")
    repo.write("1")
    real_apt(order / APT1)
    mirror = tmp_path / "mirror"
    args = mirror_args(f"{server.url}/latest", server.info, mirror)
    assert run(ds, "mirror", *args).code == 0

    # Upstream gains version 2.0 for two architectures: a tie for the newest.
    tie_a = repo.add("tool", "2.0", b"tool two, 64-bit", arch="x86_64")
    tie_b = repo.add("tool", "2.0", b"tool two, 32-bit", arch="i686")
    repo.write("2")
    # The apt copy lacks its newest file, so the run has something to download.
    newest_deb = mirror / APT1 / "pool/main/h/hello/hello_1.0-2_amd64.deb"
    newest_deb.unlink()

    res = run(ds, "mirror", *args, "--latest", "--remove-old", "--debug")
    assert res.code == 0, res.err
    syn = mirror / SYN
    assert not (syn / old).exists()
    assert "removing %s due to --remove-old" % (syn / old) in res.err
    for kept in (other, tie_a, tie_b):
        assert (syn / kept).read_bytes() == (order / SYN / kept).read_bytes()
    assert "removing old packages from apt repositories is not supported" in res.err
    assert newest_deb.exists()
    assert (mirror / APT1 / "pool/main/h/hello/hello_1.0-1_amd64.deb").exists()


class CuttingServer:
    """An in-process TLS server with client certificates that serves the
    docroot but closes the connection half-way through every file whose path
    contains "/Packages/d-" (after announcing its full length)."""

    def __init__(self, info):
        docroot = info["docroot"]

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = os.path.join(docroot, self.path.lstrip("/"))
                if ".." in self.path or not os.path.isfile(path):
                    self.send_error(404)
                    return
                data = open(path, "rb").read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if "/Packages/d-" in self.path:
                    self.wfile.write(data[: len(data) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(info["server_cert"], info["server_key"])
        ctx.load_verify_locations(info["ca"])
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.mark.parametrize("fault", ["f500", "digest", "midbody", "sigint"])
def test_faults_leave_previous_mirror_intact(ds, server, tmp_path, fault):
    prefix = "slow" if fault == "sigint" else fault
    order = server.docroot / prefix
    v2_order(order, [SYN])
    repo = SyntheticYum(order / SYN)
    repo.add("a", "1.0", b"a" * 5000)
    repo.add("b", "1.0", b"b" * 7000)
    repo.write("1")
    mirror = tmp_path / "mirror"
    args = mirror_args(f"{server.url}/{prefix}", server.info, mirror)
    assert run(ds, "mirror", *args, "--no-progress").code == 0
    previous = tree_digests(mirror / SYN)

    # Upstream moves on: a new index with three more packages and a changed one.
    repo.packages = [p for p in repo.packages if p["name"] != "b"]
    new = [repo.add("c", "1.0", b"c" * 3000)]
    if fault == "digest":
        new.append(repo.add("d", "1.0", b"d" * 4000, digest="0" * 64))
    elif fault == "sigint":
        new.append(repo.add("d", "1.0", os.urandom(24 << 20)))
    else:
        new.append(repo.add("d", "1.0", b"d" * 400000))
    new.append(repo.add("e", "1.0", b"e" * 3000))
    new.append(repo.add("b", "1.0", b"B" * 7000, location="Packages/b-1.0-1.noarch.rpm"))
    repo.write("2")

    mark = server.mark()
    cutter = None
    if fault == "midbody":
        cutter = CuttingServer(server.info)
        args = mirror_args(f"{cutter.url}/{prefix}", server.info, mirror)
    try:
        if fault == "sigint":
            proc = subprocess.Popen([binary(), "mirror", *args, "--no-progress"], env=ds.env,
                                    cwd=ds.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            deadline = time.time() + 30
            while time.time() < deadline and not any(
                    p.name.startswith("d-1.0-1.noarch.rpm") for p in (mirror / SYN).rglob("*")):
                time.sleep(0.05)
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
            assert proc.returncode == 1, err
            assert "Mirror interrupted by signal" in err
        else:
            # One retry: the fault outlasts it, and the run fails as without retries.
            res = run(ds, "mirror", *args, "--no-progress", "--retries", "1")
            assert res.code == 255, res.err
            assert re.search(r"Download of Packages/d-1\.0-1\.noarch\.rpm failed: ", res.err), res.err
            err = res.err
    finally:
        if cutter:
            cutter.stop()

    if fault == "digest":
        assert "digest mismatch: expected 0000" in err
    if fault == "f500":
        # The other packages were still attempted.
        uris = [uri for _, uri in server.requests(mark)]
        for path in ("c-1.0", "e-1.0", "b-1.0"):
            assert any(f"/Packages/{path}" in uri for uri in uris), uris
    now = tree_digests(mirror / SYN)
    # The index and every previous file are as they were; only new package
    # files (committed one by one as they arrive) may have appeared.
    for path, digest in previous.items():
        assert now[path] == digest, path
    assert set(now) - set(previous) <= set(new)
    assert "Packages/d-1.0-1.noarch.rpm" not in now
    assert temp_files(mirror) == []


def test_mirror_package_stops_at_the_second_of_three_repositories(ds, server, tmp_path):
    order = server.docroot / "pkg"
    names = [f"r/x/r{i}-1.0-amd64_acme_linux_8-yum" for i in (1, 2, 3)]
    v2_order(order, names)
    for i, path in enumerate(names, 1):
        repo = SyntheticYum(order / path)
        repo.add(f"only{i}", "1.0", b"x" * 100)
        if i > 1:
            repo.add("wanted", f"{i}.0", b"wanted from %d" % i)
        repo.write()
    mirror = tmp_path / "mirror"
    args = mirror_args(f"{server.url}/pkg", server.info, mirror)
    repo_args = [a for n in names for a in ("-r", n)]

    mark = server.mark()
    res = run(ds, "mirror", "package", *args, "-t", "yum", *repo_args, "nowhere", "wanted")
    assert res.code == 0, res.err
    assert "Downloading (1/2) nowhere" in res.err and "Could not find nowhere" in res.err
    assert "Downloading (2/2) wanted" in res.err and "Found wanted" in res.err
    uris = [uri for _, uri in server.requests(mark)]
    # "nowhere" searched all three; "wanted" must stop at the second.
    third = [u for u in uris if names[2] in u]
    assert third == [f"/pkg/{names[2]}/repodata/repomd.xml",
                     f"/pkg/{names[2]}/repodata/" + third[1].rsplit("/", 1)[1]]
    assert (mirror / names[1] / "Packages/wanted-2.0-1.noarch.rpm").read_bytes() == b"wanted from 2"
    assert not (mirror / names[2] / "Packages").exists()
    assert temp_files(mirror) == []
    # A name whose newest copy is already local is found without a download.
    mark = server.mark()
    res = run(ds, "mirror", "package", *args, "-t", "yum", "-r", names[1], "wanted")
    assert res.code == 0 and "Found wanted" in res.err, res.err
    assert not any("Packages/" in uri for _, uri in server.requests(mark))


def test_package_path_leaving_the_repository_is_refused(ds, server, tmp_path):
    order = server.docroot / "hostile"
    v2_order(order, [SYN])
    repo = SyntheticYum(order / SYN)
    repo.add("good", "1.0", b"good")
    repo.add("evil", "1.0", b"evil", location="../../../../escape.rpm")
    repo.write()
    (server.docroot / "escape.rpm").write_bytes(b"evil")
    base = tmp_path / "work"
    mirror = base / "mirror"
    res = run(ds, "mirror", *mirror_args(f"{server.url}/hostile", server.info, mirror))
    assert res.code == 255
    assert 'unsafe path "../../../../escape.rpm"' in res.err, res.err
    assert [p.name for p in base.iterdir()] == ["mirror"]
    assert not list(tmp_path.rglob("escape.rpm*"))
    assert not [p for p in (mirror / SYN).rglob("*") if p.is_file()]


def test_named_repositories_need_a_type(ds, server, tmp_path):
    args = mirror_args(f"{server.url}/none", server.info, tmp_path / "m")
    for cmd in (["mirror"], ["mirror", "package", "x"], ["mirror", "metadata"]):
        res = run(ds, *cmd, *args, "-r", YUM1)
        assert res.code == 255
        assert "please specify repository type with -t yum or -t apt" in res.err


def test_runs_skip_unsupported_types_and_stop_at_the_first_failed_repository(ds, server, tmp_path):
    order = server.docroot / "runs"
    docker = "r/x/img-1.0-amd64_acme_linux_8-docker"
    other = "r/x/other-1.0-amd64_acme_linux_8-yum"
    v2_order(order, [SYN, docker, other])
    for path in (SYN, other):
        repo = SyntheticYum(order / path)
        repo.add("p", "1.0", path.encode())
        repo.write()
    mirror = tmp_path / "mirror"
    args = mirror_args(f"{server.url}/runs", server.info, mirror)
    res = run(ds, "mirror", *args, "--no-progress")
    assert res.code == 0, res.err
    assert (f"skipping {docker} due to repository type docker is not supported by this "
            "command, please use 'mirror registry'") in res.err
    for path in (SYN, other):
        assert (mirror / path / "Packages/p-1.0-1.noarch.rpm").read_bytes() == path.encode()

    # Named repositories run in order; the first failure ends the run.
    missing = "r/x/missing-1.0-amd64_acme_linux_8-yum"
    mark = server.mark()
    res = run(ds, "mirror", *args, "-t", "yum", "-r", missing, "-r", other)
    assert res.code == 255
    assert f"Mirroring {missing}" in res.err and f"Mirroring {other}" not in res.err
    assert not any(other in uri for _, uri in server.requests(mark))
    # A named repository of an unsupported type is an error, not a skip.
    res = run(ds, "mirror", *args, "-t", "docker", "-r", docker)
    assert res.code == 255
    assert "please use 'mirror registry'" in res.err
