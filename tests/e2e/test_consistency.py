"""A mirror stays consistent with its own index whatever the server sends: every
metadata file that a repomd.xml or Release lists is checked while it streams, so
a damaged, cut or content-encoded body fails the run and leaves the previous
index and files as they were; a diff changes nothing; mirror package commits a
new index only with all of its files; and the temporary files of a killed run
are gone after the next one."""
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from support.cli import Depotsync, binary
from support.mirror_repos import SyntheticYum, modes, real_apt, real_yum, tree_digests
from support.orders import v2_order

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
import mtls_server  # noqa: E402

YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
BIG = "r/x/big-1.0-amd64_acme_linux_8-yum"

# Every file below an "encoded-" prefix comes labelled as gzip-encoded; a slow
# line for the "slow" prefix.
EXTRA_CONF = """
location ^~ /encoded- { add_header Content-Encoding gzip always; }
location ^~ /slow/ { limit_rate 512k; }
"""

REPO_NS = {"r": "http://linux.duke.edu/metadata/repo"}
TEMP_NAME = re.compile(r"\d+$")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("nginx")
    conf = workdir / "extra.conf"
    conf.write_text(EXTRA_CONF)
    certs = Path(os.environ.get("DS_BINARY_DIR", str(workdir))) / "test-fixtures" / "mtls-certs"
    info = mtls_server.start_server(str(workdir), certs=str(certs), extra_conf=str(conf))
    info["docroot"] = Path(info["docroot"])
    yield info
    mtls_server.stop_server(str(workdir))


def remote_args(server, prefix, mirror):
    return ["--url", f"{server['url']}/{prefix}", "--cacert", server["ca"],
            "--cert", server["client_pem"], "--path", str(mirror)]


def createrepo(repo: Path, revision: str):
    """The yum index with the sqlite databases beside the XML files."""
    shutil.rmtree(repo / "repodata", ignore_errors=True)
    subprocess.run(["createrepo_c", "--quiet", "--database", "--general-compress-type=gz",
                    "--revision", revision, str(repo)], check=True, capture_output=True)


def apt_index(repo: Path, options=()):
    """Packages (plain and gzip'd) per architecture and the suite's Release;
    `options`: further -o settings of apt-ftparchive for both."""
    options = [f"-o{o}" for o in options]
    for arch in ("amd64", "i386"):
        d = repo / "dists/stable/main" / f"binary-{arch}"
        packages = subprocess.run(["apt-ftparchive", *options, "--arch", arch, "packages", "pool"],
                                  cwd=repo, check=True, capture_output=True).stdout
        (d / "Packages").write_bytes(packages)
        (d / "Packages.gz").write_bytes(gzip.compress(packages, mtime=0))
    (repo / "dists/stable/Release").unlink()
    release = subprocess.run(
        ["apt-ftparchive", *options, "-o", "APT::FTPArchive::Release::Suite=stable",
         "-o", "APT::FTPArchive::Release::Codename=stable",
         "-o", "APT::FTPArchive::Release::Architectures=amd64 i386",
         "-o", "APT::FTPArchive::Release::Components=main", "release", "dists/stable"],
        cwd=repo, check=True, capture_output=True).stdout
    (repo / "dists/stable/Release").write_bytes(release)


def yum_files(repo: Path):
    """Data type -> location of each metadata file that repomd.xml lists."""
    root = ET.parse(repo / "repodata/repomd.xml").getroot()
    return {d.get("type"): d.find("r:location", REPO_NS).get("href")
            for d in root.findall("r:data", REPO_NS)}


@pytest.fixture(scope="module")
def repos(server, tmp_path_factory):
    """Two revisions of a yum and an apt repository (the second drops the newest
    tool, so every metadata file changes) and a mirror of the first, built once."""
    base = tmp_path_factory.mktemp("repos")
    out = {}
    real_yum(base / "yum1")
    createrepo(base / "yum1", "42")
    shutil.copytree(base / "yum1", base / "yum2")
    (base / "yum2/Packages/tool-1.1-1.noarch.rpm").unlink()
    createrepo(base / "yum2", "43")
    real_apt(base / "apt1")
    shutil.copytree(base / "apt1", base / "apt2")
    (base / "apt2/pool/main/t/tool/tool_1.5_all.deb").unlink()
    apt_index(base / "apt2")
    for rev in ("1", "2"):
        out["yum" + rev], out["apt" + rev] = base / ("yum" + rev), base / ("apt" + rev)

    v2_order(server["docroot"] / "first", [YUM, APT])
    shutil.copytree(out["yum1"], server["docroot"] / "first" / YUM)
    shutil.copytree(out["apt1"], server["docroot"] / "first" / APT)
    out["mirror"] = tmp_path_factory.mktemp("pristine") / "mirror"
    res = Depotsync(tmp_path_factory.mktemp("home")).run(
        "mirror", "--no-progress", *remote_args(server, "first", out["mirror"]), timeout=300)
    assert res.code == 0, res.err
    return out


def serve_second(server, repos, prefix):
    """The second revisions under `prefix`; returns the order's root."""
    order = server["docroot"] / prefix
    v2_order(order, [YUM, APT])
    shutil.copytree(repos["yum2"], order / YUM)
    shutil.copytree(repos["apt2"], order / APT)
    return order


def copy_mirror(repos, tmp_path):
    mirror = tmp_path / "mirror"
    shutil.copytree(repos["mirror"], mirror, symlinks=True)
    return mirror


def dnf_accepts(repo: Path, tmp: Path):
    state = tmp / "dnf"
    shutil.rmtree(state, ignore_errors=True)
    proc = subprocess.run(
        ["dnf", "-q", "--disableplugin=*", "--releasever=1", f"--repofrompath=m,file://{repo}",
         "--repo=m", f"--setopt=cachedir={state}/cache", f"--setopt=persistdir={state}/persist",
         f"--setopt=logdir={state}", "--setopt=reposdir=/dev/null", "--setopt=m.gpgcheck=0",
         "--setopt=skip_if_unavailable=False", "makecache"],
        capture_output=True, text=True, timeout=120)
    return proc.returncode == 0, proc.stderr


def apt_accepts(repo: Path, tmp: Path):
    state = tmp / "apt"
    shutil.rmtree(state, ignore_errors=True)
    for d in ("lists/partial", "cache/archives/partial"):
        (state / d).mkdir(parents=True)
    (state / "sources.list").write_text(f"deb [trusted=yes] file://{repo} stable main\n")
    proc = subprocess.run(
        ["apt-get", "-qq", f"-o=Dir::Etc::sourcelist={state}/sources.list",
         "-o=Dir::Etc::sourceparts=/nonexistent", f"-o=Dir::State={state}",
         "-o=Dir::State::status=/dev/null", f"-o=Dir::Cache={state}/cache",
         "-o=APT::Architecture=amd64", "-o=Debug::NoLocking=1", "update"],
        capture_output=True, text=True, timeout=120)
    return proc.returncode == 0, proc.stderr


CLIENTS = {YUM: dnf_accepts, APT: apt_accepts}


def corrupt(data: bytes) -> bytes:
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


# fault -> (bytes that the server sends instead, what the run reports)
FAULTS = {
    "corrupt": (corrupt, "digest mismatch: expected "),
    "truncated": (lambda data: data[:len(data) // 2], "size mismatch: expected "),
    "encoded": (lambda data: gzip.compress(data, mtime=0), "size mismatch: expected "),
}
# (repository, the file: a yum data type or a path below the apt repository)
FILES = [(YUM, t) for t in ("primary", "filelists", "other", "primary_db", "filelists_db",
                            "other_db")] + \
        [(APT, f"dists/stable/main/binary-{a}/{n}")
         for a, n in (("amd64", "Packages"), ("amd64", "Packages.gz"), ("i386", "Packages.gz"))]


@pytest.mark.parametrize("fault", sorted(FAULTS))
@pytest.mark.parametrize("repo,file", FILES,
                         ids=[r[-3:] + "-" + "-".join(f.split("/")[-2:]) for r, f in FILES])
def test_bad_metadata_file_fails_the_run_and_keeps_the_previous_index(
        ds, server, repos, tmp_path, repo, file, fault):
    prefix = f"{fault}-{FILES.index((repo, file))}"
    order = serve_second(server, repos, prefix)
    relative = yum_files(order / repo)[file] if repo == YUM else file
    target = order / repo / relative
    good = target.read_bytes()
    damage, message = FAULTS[fault]
    target.write_bytes(damage(good))
    mirror = copy_mirror(repos, tmp_path)
    before = tree_digests(mirror)
    args = ["mirror", "--no-progress", "--repo", repo, "--type", repo[-3:],
            *remote_args(server, prefix, mirror)]

    res = ds.run(*args)
    assert res.code == 255, res.err
    assert f"error downloading {relative}: {message}" in res.err, res.err
    assert tree_digests(mirror) == before
    accepted, why = CLIENTS[repo](mirror / repo, tmp_path)
    assert accepted, why

    target.write_bytes(good)
    res = ds.run(*args)
    assert res.code == 0, res.err
    for name in (relative, "repodata/repomd.xml" if repo == YUM else "dists/stable/Release"):
        assert (mirror / repo / name).read_bytes() == (order / repo / name).read_bytes()
    accepted, why = CLIENTS[repo](mirror / repo, tmp_path)
    assert accepted, why


def files_below(root: Path):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def requested(server, since: int):
    """Request paths that nginx logged after byte `since` of its access log."""
    time.sleep(0.2)  # nginx writes the access log line after the response
    with open(server["access_log"], "rb") as f:
        f.seek(since)
        return [line.split()[4].decode() for line in f.read().splitlines()]


def log_mark(server) -> int:
    log = Path(server["access_log"])
    return log.stat().st_size if log.exists() else 0


# Every digest name createrepo_c writes, for the index (--repomd-checksum) and
# for the packages (--checksum); the first pair is the ordinary option alone.
YUM_DIGESTS = [("sha224", "sha256")] + [(k, k) for k in ("sha1", "sha224", "sha256", "sha384",
                                                         "sha512")]


def mirrors_and_verifies(ds, args, mirror, name, repo, accepts, tmp_path):
    """A run of `args` succeeds with the mirror of `name` a copy of `repo` that
    its client (`accepts`) takes and verify finds sound."""
    res = ds.run(*args)
    assert res.code == 0, res.err
    assert tree_digests(mirror / name) == tree_digests(repo)
    accepted, why = accepts(mirror / name, tmp_path)
    assert accepted, why
    res = ds.run("verify", "--path", str(mirror))
    assert res.code == 0 and f"Repository {name}: verified" in res.err, res.err


@pytest.mark.parametrize("kind,package_kind", YUM_DIGESTS, ids=["-".join(d) for d in YUM_DIGESTS])
def test_every_yum_digest_type_is_checked(ds, server, repos, tmp_path, kind, package_kind):
    prefix = f"digest-{kind}-{package_kind}"
    order = server["docroot"] / prefix
    v2_order(order, [YUM])
    repo = order / YUM
    shutil.copytree(repos["yum1"], repo)
    shutil.rmtree(repo / "repodata")
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type=gz",
                    f"--repomd-checksum={kind}", f"--checksum={package_kind}", "--revision", "42",
                    str(repo)], check=True, capture_output=True)
    assert f'<checksum type="{kind}">' in (repo / "repodata/repomd.xml").read_text()
    filelists = repo / yum_files(repo)["filelists"]
    good = filelists.read_bytes()
    filelists.write_bytes(corrupt(good))  # the length stays right
    mirror = tmp_path / "mirror"
    args = ["mirror", "--no-progress", *remote_args(server, prefix, mirror)]

    res = ds.run(*args)
    assert res.code == 255, res.err
    assert f"error downloading {yum_files(repo)['filelists']}: digest mismatch: expected " \
        in res.err, res.err
    assert files_below(mirror / YUM) == []

    filelists.write_bytes(good)
    mirrors_and_verifies(ds, args, mirror, YUM, repo, dnf_accepts, tmp_path)
    # Each listed file is found up to date by its digest: only the top-level
    # file and the extra files are fetched again.
    mark = log_mark(server)
    res = ds.run(*args)
    assert res.code == 0, res.err
    assert sorted(p for p in requested(server, mark) if f"/{YUM}/" in p) == sorted(
        f"/{prefix}/{YUM}/repodata/repomd.xml{ext}" for ext in ("", ".asc", ".key"))


def test_a_yum_checksum_type_still_unknown_fails_the_repository(ds, server, repos, tmp_path):
    prefix = "digest-unknown"
    order = server["docroot"] / prefix
    v2_order(order, [YUM])
    repo = order / YUM
    shutil.copytree(repos["yum1"], repo)
    repomd = repo / "repodata/repomd.xml"
    repomd.write_text(repomd.read_text().replace('checksum type="sha256"',
                                                 'checksum type="sha3-256"'))
    mirror = tmp_path / "mirror"

    res = ds.run("mirror", "--no-progress", *remote_args(server, prefix, mirror))
    assert res.code == 255, res.err
    assert 'unsupported checksum type "sha3-256" of "repodata/' in res.err, res.err
    assert files_below(mirror / YUM) == []
    res = ds.run("verify", "--path", str(mirror))
    assert res.code != 0


def test_an_apt_repository_without_sha256_is_checked_by_its_other_digests(ds, server, repos,
                                                                         tmp_path):
    prefix = "digest-apt"
    order = server["docroot"] / prefix
    v2_order(order, [APT])
    repo = order / APT
    shutil.copytree(repos["apt1"], repo)
    apt_index(repo, ["APT::FTPArchive::SHA256=false"])
    release = (repo / "dists/stable/Release").read_text()
    assert "SHA256:" not in release and "SHA512:" in release
    assert "SHA256:" not in (repo / "dists/stable/main/binary-amd64/Packages").read_text()
    index = repo / "dists/stable/main/binary-amd64/Packages.gz"
    package = repo / "pool/main/h/hello/hello_1.0-2_amd64.deb"
    mirror = tmp_path / "mirror"
    args = ["mirror", "--no-progress", *remote_args(server, prefix, mirror)]

    for damaged, message in ((index, "error downloading dists/stable/main/binary-amd64/Packages.gz"
                                     ": digest mismatch: expected "),
                             (package, "Download of pool/main/h/hello/hello_1.0-2_amd64.deb "
                                       "failed: digest mismatch: expected ")):
        good = damaged.read_bytes()
        damaged.write_bytes(corrupt(good))
        res = ds.run(*args)
        damaged.write_bytes(good)
        assert res.code == 255, res.err
        assert message in res.err, res.err
        assert not (mirror / APT / "dists").exists() or files_below(mirror / APT / "dists") == []

    mirrors_and_verifies(ds, args, mirror, APT, repo, apt_accepts, tmp_path)


def test_diff_after_a_new_revision_leaves_the_mirror_as_it_was(ds, server, repos, tmp_path):
    serve_second(server, repos, "diff")
    mirror = copy_mirror(repos, tmp_path)
    # One package file lost: the diff has something to report.
    (mirror / YUM / "Packages/lib-2.0-3.noarch.rpm").unlink()
    before = tree_digests(mirror)

    res = ds.run("mirror", "diff", *remote_args(server, "diff", mirror))
    assert res.code == 0, res.err
    assert f"Repository {YUM}: new packages found\nNew package: lib-2.0-3.noarch.rpm\n" in res.out
    assert tree_digests(mirror) == before


def test_mirror_package_commits_the_new_index_with_all_its_files(ds, server, repos, tmp_path):
    order = serve_second(server, repos, "package")
    mirror = copy_mirror(repos, tmp_path)
    args = ["mirror", "package", "tool", "--repo", YUM, "--type", "yum",
            *remote_args(server, "package", mirror)]
    # A damaged detail file of the new index: the previous index stays.
    other = order / YUM / yum_files(order / YUM)["other"]
    good = other.read_bytes()
    other.write_bytes(corrupt(good))
    before = tree_digests(mirror)
    res = ds.run(*args)
    assert res.code == 255 and "digest mismatch" in res.err, res.err
    assert tree_digests(mirror) == before
    other.write_bytes(good)
    # The newest tool upstream is now 1.0: that one is fetched by name.
    res = ds.run(*args)
    assert res.code == 0, res.err
    upstream = tree_digests(order / YUM)
    local = tree_digests(mirror / YUM)
    metadata = {p for p in upstream if p.startswith("repodata/")}
    assert {p: local.get(p) for p in metadata} == {p: upstream[p] for p in metadata}
    assert local["Packages/tool-1.0-1.noarch.rpm"] == upstream["Packages/tool-1.0-1.noarch.rpm"]
    assert not [p for p in local if TEMP_NAME.search(p)]
    accepted, why = dnf_accepts(mirror / YUM, tmp_path)
    assert accepted, why


def leftovers(root: Path):
    """Files named like temporary files (no listed name here ends in a digit)."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and TEMP_NAME.search(p.name))


def killed_in_the_big_package(ds, server, prefix, mirror):
    """Runs a mirror of `prefix` (one worker) and kills it with SIGKILL once the
    big package's temporary file has data; returns the leftovers then."""
    proc = subprocess.Popen([binary(), "mirror", "--no-progress", "--workers", "1",
                             *remote_args(server, prefix, mirror)],
                            env=ds.env, cwd=ds.home, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while time.time() < deadline and not any(
                p.name.startswith("big-1.0-1.noarch.rpm") and p.stat().st_size > 0
                for p in (mirror / BIG).rglob("*")):
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    return leftovers(mirror / BIG)


def test_a_killed_runs_files_go_once_upstream_has_changed(ds, server, tmp_path):
    """The killed run's temporary files are named after the revision it
    fetched; the next revision names other files, yet they go with its run,
    while a finished file whose own name ends in digits stays."""
    big = os.urandom(4 << 20)
    v2_order(server["docroot"] / "slow/old", [BIG])
    old = SyntheticYum(server["docroot"] / "slow/old" / BIG)
    old.add("small", "1.0", b"s" * 3000)
    old.add("big", "1.0", big)
    old.write("7")
    v2_order(server["docroot"] / "fast-new", [BIG])
    new = SyntheticYum(server["docroot"] / "fast-new" / BIG)
    new.add("small", "2.0", b"t" * 3000)
    new.add("plain", "1.0", b"p" * 100, location="Packages/plain-1.0")
    new.write("8")
    mirror = tmp_path / "mirror"
    left = killed_in_the_big_package(ds, server, "slow/old", mirror)
    assert any(name.startswith("Packages/big-1.0-1.noarch.rpm") for name in left), left
    assert any(re.match(r"repodata/[0-9a-f]{64}-primary\.xml\.gz\d+$", n) for n in left), left

    res = ds.run("mirror", "--no-progress", *remote_args(server, "fast-new", mirror), timeout=120)
    assert res.code == 0, res.err
    assert "removed " in res.err and " temporary files left by an earlier run" in res.err, res.err
    upstream = tree_digests(server["docroot"] / "fast-new" / BIG)
    local = tree_digests(mirror / BIG)
    assert {p: local.get(p) for p in upstream} == upstream
    # Besides upstream's files, at most a finished package of the old revision
    # stays (no removal was asked for); no temporary file is left.
    assert set(local) - set(upstream) <= {"Packages/small-1.0-1.noarch.rpm"}
    assert set(modes(mirror / BIG).values()) == {0o644}

    # Upstream drops the package whose name ends in digits: it stays a file of
    # the mirror, not a leftover.
    newer = SyntheticYum(server["docroot"] / "fast-new" / BIG)
    newer.add("small", "2.0", b"t" * 3000)
    newer.write("9")
    res = ds.run("mirror", "--no-progress", *remote_args(server, "fast-new", mirror), timeout=120)
    assert res.code == 0, res.err
    assert (mirror / BIG / "Packages/plain-1.0").read_bytes() == b"p" * 100


def test_a_killed_run_leaves_nothing_after_the_next(ds, server, tmp_path):
    # The same repository on a slow and on a fast line.
    big = os.urandom(4 << 20)
    for prefix in ("slow", "fast"):
        v2_order(server["docroot"] / prefix, [BIG])
        repo = SyntheticYum(server["docroot"] / prefix / BIG)
        repo.add("small", "1.0", b"s" * 3000)
        repo.add("big", "1.0", big)
        repo.write("7")
    mirror = tmp_path / "mirror"
    left = killed_in_the_big_package(ds, server, "slow", mirror)
    assert any(name.startswith("Packages/big-1.0-1.noarch.rpm") for name in left), left
    assert any(name.startswith("repodata/repomd.xml") for name in left), left

    res = ds.run("mirror", "--no-progress", *remote_args(server, "fast", mirror), timeout=120)
    assert res.code == 0, res.err
    assert leftovers(mirror / BIG) == []
    assert tree_digests(mirror / BIG) == tree_digests(server["docroot"] / "fast" / BIG)
    res = ds.run("verify", "--path", str(mirror))
    assert res.code == 0, res.err
    assert f"Repository {BIG}: verified\n" in res.err, res.err
