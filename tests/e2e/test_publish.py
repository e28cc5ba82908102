"""publish against a real S3 store (Ceph's RADOS gateway on 127.0.0.1): the
store equals the mirror after every publish, a second publish uploads nothing,
objects the new indexes no longer name stay for --keep-removed and go after
it, a publish that fails half way leaves the old indexes serving the old files,
a wrong secret is a clear error that never shows the secret, and dnf and
apt-get (signed, with signed-by) read the published repositories straight from
the gateway's HTTP endpoint."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from support.cli import binary
from support.mirror_repos import SyntheticYum, real_apt, real_yum
from support.orders import mirror_args, v2_order
from support.signed_repos import write_release

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
from radosgw import RadosGateway  # noqa: E402

YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
BUCKET = "mirror"


@pytest.fixture(scope="module")
def rgw(tmp_path_factory):
    gw = RadosGateway(tmp_path_factory.mktemp("rgw"))
    try:
        gw.s3cmd("mb", f"s3://{BUCKET}")
        # Clients read anonymously, as they would through a CDN.
        policy = tmp_path_factory.mktemp("policy") / "policy.json"
        policy.write_text(json.dumps({
            "Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Principal": "*", "Action": ["s3:GetObject"],
                           "Resource": [f"arn:aws:s3:::{BUCKET}/*"]}]}))
        gw.s3cmd("setpolicy", str(policy), f"s3://{BUCKET}")
        yield gw
    finally:
        gw.stop()


@pytest.fixture(scope="module")
def gpg_home(tmp_path_factory):
    home = tmp_path_factory.mktemp("gnupg")
    os.chmod(home, 0o700)
    subprocess.run(["gpg", "--batch", "--homedir", str(home), "--passphrase", "",
                    "--quick-gen-key", "Depotsync Test <test@example.invalid>", "ed25519", "sign",
                    "never"], check=True, capture_output=True)
    keyring = home / "signer.gpg"
    subprocess.run(["gpg", "--batch", "--homedir", str(home), "--output", str(keyring),
                    "--export"], check=True, capture_output=True)
    return home


def sign_release(repo: Path, home: Path):
    suite = repo / "dists/stable"
    for f in ("InRelease", "Release.gpg"):
        (suite / f).unlink(missing_ok=True)
    gpg = ["gpg", "--batch", "--yes", "--homedir", str(home), "--pinentry-mode", "loopback",
           "--passphrase", ""]
    subprocess.run([*gpg, "--clearsign", "-o", str(suite / "InRelease"), str(suite / "Release")],
                   check=True, capture_output=True)
    subprocess.run([*gpg, "-abs", "-o", str(suite / "Release.gpg"), str(suite / "Release")],
                   check=True, capture_output=True)


def reindex_apt(repo: Path, home: Path):
    """Packages and Release again after the pool changed, then signed."""
    for arch in ("amd64", "i386"):
        d = repo / f"dists/stable/main/binary-{arch}"
        out = subprocess.run(["apt-ftparchive", "--arch", arch, "packages", "pool"], cwd=repo,
                             check=True, capture_output=True).stdout
        (d / "Packages").write_bytes(out)
        (d / "Packages.gz").unlink()
        subprocess.run(["gzip", "-9nk", str(d / "Packages")], check=True)
    # The old Release and its signatures must not be listed in the new one.
    for f in ("Release", "InRelease", "Release.gpg"):
        (repo / "dists/stable" / f).unlink(missing_ok=True)
    write_release(repo)
    sign_release(repo, home)


def reindex_yum(repo: Path, revision: str):
    shutil.rmtree(repo / "repodata")
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type=gz",
                    "--revision", revision, str(repo)], check=True, capture_output=True)


@pytest.fixture
def upstream(server, gpg_home, tmp_path):
    """A fresh order (its own prefix) with a real yum and a signed apt repository."""
    prefix = tmp_path.name
    order = server.docroot / prefix
    v2_order(order, [YUM, APT])
    real_yum(order / YUM)
    real_apt(order / APT)
    sign_release(order / APT, gpg_home)
    return prefix, order


def store_objects(rgw, prefix):
    """key -> (size, sha256) of every object below `prefix`, read over HTTP."""
    out = rgw.s3cmd("ls", "-r", f"s3://{BUCKET}/{prefix}/").stdout
    objects = {}
    for line in out.splitlines():
        url = line.split()[-1]
        key = url[len(f"s3://{BUCKET}/"):]
        data = http_get(rgw, key)
        objects[key] = (len(data), hashlib.sha256(data).hexdigest())
    return objects


def http_get(rgw, key):
    with urllib.request.urlopen(f"{rgw.endpoint}/{BUCKET}/{urllib.request.quote(key)}",
                                timeout=30) as r:
        return r.read()


def indexed_files(mirror: Path, repo: str):
    """The files the repository's current index names, relative to it (as the
    published copy must hold them)."""
    root = mirror / repo
    files = set()
    if repo.endswith("yum"):
        import xml.etree.ElementTree as ET
        import gzip
        ns = {"r": "http://linux.duke.edu/metadata/repo", "c": "http://linux.duke.edu/metadata/common"}
        repomd = ET.parse(root / "repodata/repomd.xml")
        files.add("repodata/repomd.xml")
        for data in repomd.getroot().findall("r:data", ns):
            href = data.find("r:location", ns).get("href")
            files.add(href)
            if data.get("type") == "primary":
                primary = ET.fromstring(gzip.decompress((root / href).read_bytes()))
                for p in primary.findall("c:package", ns):
                    files.add(p.find("c:location", ns).get("href"))
    else:
        for f in ("InRelease", "Release", "Release.gpg"):
            files.add(f"dists/stable/{f}")
        for line in (root / "dists/stable/Release").read_text().split("SHA256:")[1].splitlines()[1:]:
            if not line.startswith(" "):
                break
            files.add("dists/stable/" + line.split()[2])
        for arch in ("amd64", "i386"):
            for line in (root / f"dists/stable/main/binary-{arch}/Packages").read_text().splitlines():
                if line.startswith("Filename: "):
                    files.add(line.split(": ", 1)[1])
    return {f for f in files if (root / f).exists()}


def mirror_tree(mirror: Path, site: str):
    """key -> (size, sha256) of the files the mirror's indexes name."""
    tree = {}
    for repo in (YUM, APT):
        for rel in indexed_files(mirror, repo):
            data = (mirror / repo / rel).read_bytes()
            tree[f"{site}/{repo}/{rel}"] = (len(data), hashlib.sha256(data).hexdigest())
    return tree


def publish(ds, rgw, mirror, site, *extra, env=None):
    return ds.run("publish", f"s3://{BUCKET}/{site}", "--path", str(mirror), *extra,
                  env={**rgw.env(), **(env or {})}, timeout=300)


def mirror_run(ds, server, prefix, mirror):
    res = ds.run("mirror", "--no-progress", *server.remote_args(prefix, mirror), timeout=300)
    assert res.code == 0, res.err
    return res


def mirror_and_publish(ds, server, store, prefix, mirror, site):
    """Mirrors the order at `prefix` into `mirror` and publishes it to `site` of `store`."""
    mirror_run(ds, server, prefix, mirror)
    assert publish(ds, store, mirror, site).code == 0


def change_upstream(order: Path, gpg_home):
    """A new revision of both repositories: one package gone from each."""
    (order / YUM / "Packages/tool-1.0-1.noarch.rpm").unlink()
    reindex_yum(order / YUM, "43")
    (order / APT / "pool/main/t/tool/tool_1.5_all.deb").unlink()
    reindex_apt(order / APT, gpg_home)


def test_store_follows_the_mirror_and_removed_objects_wait_for_keep_removed(
        ds, server, rgw, upstream, gpg_home, tmp_path):
    prefix, order = upstream
    mirror = tmp_path / "mirror"
    site = f"site-{prefix}"
    mirror_run(ds, server, prefix, mirror)
    res = publish(ds, rgw, mirror, site)
    assert res.code == 0, res.err
    first = store_objects(rgw, site)
    assert first == mirror_tree(mirror, site)

    # Unchanged: nothing goes up again.
    res = publish(ds, rgw, mirror, site)
    assert res.code == 0, res.err
    assert " 0 files uploaded" in res.err, res.err

    change_upstream(order, gpg_home)
    mirror_run(ds, server, prefix, mirror)
    removed = {f"{site}/{YUM}/Packages/tool-1.0-1.noarch.rpm",
               f"{site}/{APT}/pool/main/t/tool/tool_1.5_all.deb"}
    res = publish(ds, rgw, mirror, site)
    assert res.code == 0, res.err
    store = store_objects(rgw, site)
    tree = mirror_tree(mirror, site)
    assert removed.isdisjoint(tree)
    # The new indexes and everything they name, plus what readers of the old
    # indexes still need (kept for the default hour), plus the old metadata.
    assert {k: store[k] for k in tree} == tree
    assert removed <= set(store)

    res = ds.run("verify", "--target", f"s3://{BUCKET}/{site}", "--path", str(mirror),
                 env=rgw.env(), timeout=300)
    assert res.code == 0, res.err
    assert "extra object" in res.err

    res = publish(ds, rgw, mirror, site, "--keep-removed", "0")
    assert res.code == 0, res.err
    store = store_objects(rgw, site)
    assert {k: v for k, v in store.items() if not k.endswith(".depotsync-removed.json")} == tree

    res = ds.run("verify", "--target", f"s3://{BUCKET}/{site}", "--path", str(mirror),
                 env=rgw.env(), timeout=300)
    assert res.code == 0, res.err
    assert "extra object" not in res.err


def test_a_failed_publish_leaves_the_old_indexes_and_the_next_one_completes(
        ds, server, rgw, upstream, gpg_home, tmp_path):
    prefix, order = upstream
    mirror = tmp_path / "mirror"
    site = f"site-{prefix}"
    mirror_and_publish(ds, server, rgw, prefix, mirror, site)
    old_repomd = http_get(rgw, f"{site}/{YUM}/repodata/repomd.xml")
    old_release = http_get(rgw, f"{site}/{APT}/dists/stable/Release")

    # A new revision with one more package, whose mirrored file is then damaged:
    # the publish stops among the package files, before any index moves.
    shutil.copy(order / YUM / "Packages/lib-2.0-3.noarch.rpm", order / YUM / "Packages/extra.rpm")
    reindex_yum(order / YUM, "44")
    (order / APT / "pool/main/t/tool/tool_1.5_all.deb").unlink()
    reindex_apt(order / APT, gpg_home)
    mirror_run(ds, server, prefix, mirror)
    good = (mirror / YUM / "Packages/extra.rpm").read_bytes()
    (mirror / YUM / "Packages/extra.rpm").write_bytes(good[:-1] + bytes([good[-1] ^ 1]))

    res = publish(ds, rgw, mirror, site)
    assert res.code != 0
    assert "does not match its index" in res.out
    assert http_get(rgw, f"{site}/{YUM}/repodata/repomd.xml") == old_repomd
    assert http_get(rgw, f"{site}/{APT}/dists/stable/Release") == old_release

    (mirror / YUM / "Packages/extra.rpm").write_bytes(good)
    res = publish(ds, rgw, mirror, site)
    assert res.code == 0, res.err
    assert http_get(rgw, f"{site}/{YUM}/repodata/repomd.xml") == \
        (mirror / YUM / "repodata/repomd.xml").read_bytes()
    store = store_objects(rgw, site)
    tree = mirror_tree(mirror, site)
    assert {k: store[k] for k in tree} == tree


def test_a_wrong_secret_is_a_clear_error_without_the_secret(ds, rgw, server, upstream, tmp_path):
    prefix, _ = upstream
    mirror = tmp_path / "mirror"
    mirror_run(ds, server, prefix, mirror)
    wrong = "Wr0ngSecretValue" + "x" * 24
    res = publish(ds, rgw, mirror, "wrong", env={"AWS_SECRET_ACCESS_KEY": wrong})
    assert res.code == 255
    assert "refused the credentials of access key " + rgw.access_key in res.out
    for text in (res.out, res.err, ds.log_file.read_text()):
        assert wrong not in text and rgw.secret_key not in text


def test_a_missing_secret_and_plain_http_defaults(ds, rgw, tmp_path):
    (tmp_path / "mirror").mkdir()
    env = {**rgw.env(), "AWS_SECRET_ACCESS_KEY": ""}
    res = ds.run("publish", f"s3://{BUCKET}/x", "--path", str(tmp_path / "mirror"), env=env)
    assert res.code == 255 and "no credentials for the store" in res.out
    # An endpoint without a scheme is refused rather than taken as plain http.
    env = {**rgw.env(), "AWS_ENDPOINT_URL": rgw.endpoint[len("http://"):]}
    res = ds.run("publish", f"s3://{BUCKET}/x", "--path", str(tmp_path / "mirror"), env=env)
    assert res.code == 255 and "invalid store endpoint" in res.out


def test_the_secret_can_come_from_the_configuration_file(ds, rgw, server, upstream, tmp_path):
    prefix, _ = upstream
    mirror = tmp_path / "mirror"
    mirror_run(ds, server, prefix, mirror)
    ds.write_config(f"publish-access-key-id: {rgw.access_key}\n"
                    f"publish-secret-access-key: {rgw.secret_key}\n"
                    f"publish-endpoint: {rgw.endpoint}\n"
                    f"publish: s3://{BUCKET}/cfg-{prefix}\n")
    res = ds.run("publish", "--path", str(mirror), timeout=300)
    assert res.code == 0, res.err
    assert rgw.secret_key not in res.err + res.out + ds.log_file.read_text()
    assert http_get(rgw, f"cfg-{prefix}/{YUM}/repodata/repomd.xml") == \
        (mirror / YUM / "repodata/repomd.xml").read_bytes()


def test_mirror_with_publish_publishes_after_the_run(ds, rgw, server, upstream, tmp_path):
    prefix, _ = upstream
    mirror = tmp_path / "mirror"
    site = f"after-{prefix}"
    res = ds.run("mirror", "--no-progress", *server.remote_args(prefix, mirror),
                 "--publish", f"s3://{BUCKET}/{site}", env=rgw.env(), timeout=300)
    assert res.code == 0, res.err
    assert store_objects(rgw, site) == mirror_tree(mirror, site)


def test_dnf_and_apt_read_the_published_repositories_from_the_gateway(
        ds, rgw, server, upstream, gpg_home, tmp_path):
    prefix, _ = upstream
    mirror = tmp_path / "mirror"
    site = f"clients-{prefix}"
    mirror_and_publish(ds, server, rgw, prefix, mirror, site)
    base = f"{rgw.endpoint}/{BUCKET}/{site}"

    state = tmp_path / "dnf"
    dnf = ["dnf", "-q", "--disableplugin=*", "--enableplugin=download", "--releasever=1", f"--repofrompath=m,{base}/{YUM}",
           "--repo=m", f"--setopt=cachedir={state}/cache", f"--setopt=persistdir={state}/persist",
           f"--setopt=logdir={state}", "--setopt=reposdir=/dev/null", "--setopt=m.gpgcheck=0",
           "--setopt=skip_if_unavailable=False"]
    proc = subprocess.run([*dnf, "makecache"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    proc = subprocess.run([*dnf, "download", "--destdir", str(state / "dl"), "lib"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert (state / "dl/lib-2.0-3.noarch.rpm").read_bytes() == \
        (mirror / YUM / "Packages/lib-2.0-3.noarch.rpm").read_bytes()

    # The mirror carries the maker's InRelease, so apt checks it against the key.
    assert (mirror / APT / "dists/stable/InRelease").exists()
    apt = tmp_path / "apt"
    for d in ("lists/partial", "cache/archives/partial", "dl"):
        (apt / d).mkdir(parents=True)
    (apt / "sources.list").write_text(
        f"deb [signed-by={gpg_home / 'signer.gpg'}] {base}/{APT} stable main\n")
    apt_get = ["apt-get", "-q", f"-o=Dir::Etc::sourcelist={apt}/sources.list",
               "-o=Dir::Etc::sourceparts=/nonexistent", f"-o=Dir::State={apt}",
               "-o=Dir::State::status=/dev/null", f"-o=Dir::Cache={apt}/cache",
               "-o=APT::Architecture=amd64", "-o=Debug::NoLocking=1",
               "-o=APT::Sandbox::User=root"]
    proc = subprocess.run([*apt_get, "update"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and "W:" not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    proc = subprocess.run([*apt_get, "download", "tool=1.5"], cwd=apt / "dl", capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert (apt / "dl/tool_1.5_all.deb").read_bytes() == \
        (mirror / APT / "pool/main/t/tool/tool_1.5_all.deb").read_bytes()


def synthetic_order(server, prefix, count, revision, seed=b""):
    """An order of one synthetic yum repository with `count` packages."""
    order = server.docroot / prefix
    shutil.rmtree(order, ignore_errors=True)
    v2_order(order, [SYN])
    repo = SyntheticYum(order / SYN)
    for i in range(count):
        repo.add(f"p{i:04d}", revision, seed + f"{revision}-{i}".encode() * 2000)
    repo.write(revision)
    return order


SYN = "r/x/syn-1.0-amd64_acme_linux_8-yum"


def dnf_makecache(base, state):
    shutil.rmtree(state, ignore_errors=True)
    proc = subprocess.run(
        ["dnf", "-q", "--disableplugin=*", "--releasever=1", f"--repofrompath=m,{base}",
         "--repo=m", f"--setopt=cachedir={state}/cache", f"--setopt=persistdir={state}/persist",
         f"--setopt=logdir={state}", "--setopt=reposdir=/dev/null", "--setopt=m.gpgcheck=0",
         "--setopt=skip_if_unavailable=False", "makecache"],
        capture_output=True, text=True, timeout=120)
    return proc.returncode == 0, proc.stderr


def named_packages(rgw, repo_key):
    """The package locations of the primary that the store's repomd.xml names."""
    import gzip
    import xml.etree.ElementTree as ET
    ns = {"r": "http://linux.duke.edu/metadata/repo", "c": "http://linux.duke.edu/metadata/common"}
    repomd = ET.fromstring(http_get(rgw, f"{repo_key}/repodata/repomd.xml"))
    href = repomd.find("r:data[@type='primary']/r:location", ns).get("href")
    primary = ET.fromstring(gzip.decompress(http_get(rgw, f"{repo_key}/{href}")))
    return [p.find("c:location", ns).get("href") for p in primary.findall("c:package", ns)]


def test_readers_never_fail_while_a_new_revision_is_published(ds, rgw, server, tmp_path):
    prefix = tmp_path.name
    mirror = tmp_path / "mirror"
    site = f"readers-{prefix}"
    synthetic_order(server, prefix, 50, "1")
    mirror_and_publish(ds, server, rgw, prefix, mirror, site)
    # The new revision renames every package, so every file the new index
    # names is new: with the index first a reader would miss them.
    synthetic_order(server, prefix, 400, "2")
    mirror_run(ds, server, prefix, mirror)

    base = f"{rgw.endpoint}/{BUCKET}/{site}/{SYN}"
    proc = subprocess.Popen([binary(), "publish", f"s3://{BUCKET}/{site}", "--path", str(mirror),
                             "--workers", "2"], env={**ds.env, **rgw.env()},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    runs, failures = 0, []
    while proc.poll() is None:
        ok, err = dnf_makecache(base, tmp_path / "dnf")
        runs += 1
        if not ok:
            failures.append(err)
        # A reader that goes on to the packages the index it read names.
        try:
            for href in named_packages(rgw, f"{site}/{SYN}")[-3:]:
                http_get(rgw, f"{site}/{SYN}/{href}")
        except urllib.error.HTTPError as e:
            failures.append(f"{e.url}: {e.code}")
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    assert runs >= 1
    assert not failures, failures[0]
    ok, err = dnf_makecache(base, tmp_path / "dnf")
    assert ok, err
    assert store_objects(rgw, site).keys() >= {f"{site}/{SYN}/Packages/p0399-2-1.noarch.rpm"}


def test_a_gateway_stopped_mid_publish_leaves_the_old_state_and_the_next_publish_completes(
        ds, server, tmp_path):
    # A gateway of its own: this test stops it.
    gw = RadosGateway(tmp_path / "rgw")
    try:
        gw.s3cmd("mb", f"s3://{BUCKET}")
        prefix = tmp_path.name
        mirror = tmp_path / "mirror"
        site = "stopped"
        synthetic_order(server, prefix, 20, "1")
        mirror_and_publish(ds, server, gw, prefix, mirror, site)
        old = gw.s3cmd("get", f"s3://{BUCKET}/{site}/{SYN}/repodata/repomd.xml", "-").stdout
        synthetic_order(server, prefix, 600, "2")
        mirror_run(ds, server, prefix, mirror)

        proc = subprocess.Popen([binary(), "publish", f"s3://{BUCKET}/{site}", "--path",
                                 str(mirror), "--workers", "2", "--retries", "1"],
                                env={**ds.env, **gw.env()}, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        # Once new package files arrive, the gateway goes away.
        for _ in range(600):
            listing = gw.s3cmd("ls", f"s3://{BUCKET}/{site}/{SYN}/Packages/", check=False).stdout
            if "-2-1.noarch.rpm" in listing or proc.poll() is not None:
                break
        assert proc.poll() is None, "the publish ended before the gateway could be stopped"
        gw.stop_gateway()
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 255, err
        gw.start_gateway()
        assert gw.s3cmd("get", f"s3://{BUCKET}/{site}/{SYN}/repodata/repomd.xml", "-").stdout == old

        res = publish(ds, gw, mirror, site)
        assert res.code == 0, res.err
        store = {k: v for k, v in store_objects_of(gw, site).items()}
        tree = synthetic_tree(mirror, site)
        assert {k: store[k] for k in tree} == tree
    finally:
        gw.stop()


def store_objects_of(gw, prefix):
    out = gw.s3cmd("ls", "-r", f"s3://{BUCKET}/{prefix}/").stdout
    objects = {}
    for line in out.splitlines():
        key = line.split()[-1][len(f"s3://{BUCKET}/"):]
        objects[key] = int(line.split()[2])
    return objects


def synthetic_tree(mirror, site):
    """key -> size of what the synthetic repository's index names."""
    import gzip
    import xml.etree.ElementTree as ET
    root = mirror / SYN
    ns = {"r": "http://linux.duke.edu/metadata/repo", "c": "http://linux.duke.edu/metadata/common"}
    files = {"repodata/repomd.xml"}
    for data in ET.parse(root / "repodata/repomd.xml").getroot().findall("r:data", ns):
        href = data.find("r:location", ns).get("href")
        files.add(href)
        for p in ET.fromstring(gzip.decompress((root / href).read_bytes())).findall("c:package", ns):
            files.add(p.find("c:location", ns).get("href"))
    return {f"{site}/{SYN}/{f}": (root / f).stat().st_size for f in files}


class S3Front:
    """A plain-http front before the gateway that answers 500 to chosen part
    uploads (`fail_part`: the part number; `times`: how often) and forwards
    everything else as it came (the signature covers the Host header as sent)."""

    def __init__(self, rgw, fail_part, times):
        import http.client
        import http.server
        import threading
        front = self
        self.fail_part, self.times, self.failed, self.parts = fail_part, times, 0, []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                if "partNumber=" in self.path:
                    front.parts.append(self.path)
                if f"partNumber={front.fail_part}&" in self.path and front.failed < front.times:
                    front.failed += 1
                    msg = b"<Error><Code>InternalError</Code></Error>"
                    self.send_response(500)
                    self.send_header("Content-Length", str(len(msg)))
                    self.end_headers()
                    self.wfile.write(msg)
                    return
                conn = http.client.HTTPConnection("127.0.0.1", rgw.port, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() != "expect"}
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                self.send_response(resp.status)
                for k, v in resp.getheaders():
                    if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)
                conn.close()

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.endpoint = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("times,code", [(1, 0), (100, 255)], ids=["retried", "aborted"])
def test_a_multipart_upload_retries_a_failed_part_and_aborts_one_that_cannot_finish(
        ds, rgw, tmp_path, times, code):
    mirror = tmp_path / "mirror"
    repo = SyntheticYum(mirror / SYN)
    big = os.urandom(1 << 20) * 70  # above the multipart threshold: five parts
    repo.add("big", "1", big)
    repo.write("1")
    site = f"multipart-{times}"
    front = S3Front(rgw, fail_part=2, times=times)
    try:
        res = publish(ds, rgw, mirror, site, "--retries", "2",
                      env={"AWS_ENDPOINT_URL": front.endpoint})
    finally:
        front.stop()
    assert res.code == code, res.err
    key = f"{site}/{SYN}/Packages/big-1-1.noarch.rpm"
    if code == 0:
        assert front.failed == 1
        assert sum("partNumber=2&" in p for p in front.parts) == 2
        assert hashlib.sha256(http_get(rgw, key)).hexdigest() == hashlib.sha256(big).hexdigest()
    else:
        assert "500" in res.out
        # Nothing of the index went up, and no unfinished upload is left behind.
        assert rgw.s3cmd("ls", f"s3://{BUCKET}/{site}/{SYN}/repodata/").stdout.strip() == ""
        assert key not in rgw.s3cmd("multipart", f"s3://{BUCKET}").stdout


@pytest.mark.parametrize("keep,left", [("1h", True), ("0", False)])
def test_unfinished_uploads_of_a_killed_run_are_aborted_once_old_enough(ds, rgw, tmp_path, keep,
                                                                        left):
    site = f"stale-{keep}"
    key = f"{site}/{SYN}/Packages/killed.rpm"
    # What a killed run leaves: an upload started and never completed.
    subprocess.run(["curl", "-sf", "-X", "POST", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                    f"{rgw.access_key}:{rgw.secret_key}", "-H",
                    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                    f"{rgw.endpoint}/{BUCKET}/{key}?uploads="], check=True, capture_output=True)
    assert key in rgw.s3cmd("multipart", f"s3://{BUCKET}").stdout
    mirror = tmp_path / "mirror"
    repo = SyntheticYum(mirror / SYN)
    repo.add("a", "1", b"a" * 100)
    repo.write("1")
    res = publish(ds, rgw, mirror, site, "--keep-removed", keep)
    assert res.code == 0, res.err
    assert (key in rgw.s3cmd("multipart", f"s3://{BUCKET}").stdout) == left
