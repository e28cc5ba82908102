"""Signed repositories stay signed. An apt suite signed by the maker (InRelease
and Release.gpg, built with apt-ftparchive and gpg) is mirrored with its
signatures, so apt accepts the mirror with the maker's key (signed-by=, never
trusted=yes), refuses it once it is tampered with, and accepts it again after a
run repaired it; an InRelease that lists other files than its Release fails the
repository; verify --apt-keyring checks the signatures with gpgv. And a run
renames the top-level index files (InRelease, Release, Release.gpg; repomd.xml,
repomd.xml.asc) after every file they describe, so a client reading during the
commit always finds the files of the index it reads."""
import ctypes
import gzip
import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

from support.mirror_repos import real_apt, real_yum, tree_digests
from support.orders import v2_order
from support.signed_repos import Signer, apt_reindex, sign_apt, sign_yum

pytestmark = pytest.mark.skipif(
    not all(shutil.which(t) for t in ("gpg", "gpgv", "apt-get", "apt-ftparchive", "createrepo_c")),
    reason="needs gpg, gpgv, apt, apt-ftparchive and createrepo_c (scripts/bootstrap.sh)")

APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
SUITE = "dists/stable"


@pytest.fixture(scope="module")
def signer():
    s = Signer()
    yield s
    s.close()


@pytest.fixture(scope="module")
def repos(tmp_path_factory, signer):
    """The maker's key, an apt suite signed with it in two revisions (the second
    drops a package), and a yum repository with repomd.xml.asc in two revisions."""
    base = tmp_path_factory.mktemp("signed")
    out = {"key": signer.export(base / "maker.gpg"),
           "other_key": Signer("Stranger <stranger@example.invalid>")}
    out["other"] = out["other_key"].export(base / "stranger.gpg")
    out["other_key"].close()
    real_apt(base / "apt1")
    sign_apt(base / "apt1", signer)
    shutil.copytree(base / "apt1", base / "apt2")
    (base / "apt2/pool/main/t/tool/tool_1.5_all.deb").unlink()
    apt_reindex(base / "apt2")
    sign_apt(base / "apt2", signer)
    real_yum(base / "yum1")
    createrepo(base / "yum1", "1")
    sign_yum(base / "yum1", signer)
    shutil.copytree(base / "yum1", base / "yum2")
    next((base / "yum2").rglob("*.rpm")).unlink()
    createrepo(base / "yum2", "2")
    sign_yum(base / "yum2", signer)
    for name in ("apt1", "apt2", "yum1", "yum2"):
        out[name] = base / name
    return out


def createrepo(repo: Path, revision: str):
    """The yum index with plain file names and an updateinfo of this revision:
    updateinfo.xml.gz sorts after repomd.xml, so a commit in name order would
    publish the index before it."""
    shutil.rmtree(repo / "repodata", ignore_errors=True)
    subprocess.run(["createrepo_c", "--quiet", "--simple-md-filenames", "--revision", revision,
                    str(repo)], check=True, capture_output=True)
    updateinfo = repo.parent / f"updateinfo-{repo.name}" / "updateinfo.xml"
    updateinfo.parent.mkdir(exist_ok=True)
    updateinfo.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<updates><update type="bugfix">'
        f"<id>DS-{revision}</id><title>fix {revision}</title></update></updates>\n")
    subprocess.run(["modifyrepo_c", "--simple-md-filenames", "--mdtype=updateinfo",
                    str(updateinfo), str(repo / "repodata")], check=True, capture_output=True)


def serve(server, prefix, apt=None, yum=None):
    repos = {APT: apt, YUM: yum}
    order = server.docroot / prefix
    v2_order(order, [r for r, src in repos.items() if src])
    for path, src in repos.items():
        if src:
            shutil.copytree(src, order / path)
    return order


def mirror(ds, server, prefix, target: Path, *repo_args):
    return ds.run("mirror", "--no-progress", *repo_args, *server.remote_args(prefix, target),
                  timeout=300)


def apt_get(repo: Path, keyring: Path, tmp: Path, download=False):
    """`apt-get update` (and `apt-get download hello`) on the mirror of one apt
    repository, trusting only `keyring` for it; returns (ok, output)."""
    state = tmp / "apt-state"
    shutil.rmtree(state, ignore_errors=True)
    for d in ("lists/partial", "cache/archives/partial", "download"):
        (state / d).mkdir(parents=True)
    (state / "sources.list").write_text(f"deb [signed-by={keyring}] file://{repo} stable main\n")
    options = [f"-o=Dir::Etc::sourcelist={state}/sources.list",
               "-o=Dir::Etc::sourceparts=/nonexistent", "-o=Dir::Etc::trusted=/nonexistent",
               "-o=Dir::Etc::trustedparts=/nonexistent", f"-o=Dir::State={state}",
               "-o=Dir::State::status=/dev/null", f"-o=Dir::Cache={state}/cache",
               "-o=APT::Architecture=amd64", "-o=Debug::NoLocking=1"]
    steps = [["update"]] + ([["download", "hello"]] if download else [])
    output = ""
    for step in steps:
        proc = subprocess.run(["apt-get", "-q", *options, *step], cwd=state / "download",
                              capture_output=True, text=True, timeout=120)
        output += proc.stdout + proc.stderr
        # apt reports a refused signature as W:/E: lines; an error line is a failure.
        if proc.returncode != 0 or "\nE: " in "\n" + proc.stdout + proc.stderr:
            return False, output
    if download and not list((state / "download").glob("hello_*.deb")):
        return False, output + "\n(no package downloaded)"
    return True, output


def verify(ds, target: Path, keyring=None):
    args = ["verify", "--no-progress", "--path", str(target), "--repo", APT, "--type", "apt"]
    if keyring:
        args += ["--apt-keyring", str(keyring)]
    return ds.run(*args, timeout=120)


@pytest.fixture(scope="module")
def pristine(server, repos, tmp_path_factory):
    """A mirror of the first revision of the signed apt suite, made once."""
    from support.cli import Depotsync
    serve(server, "signed", apt=repos["apt1"])
    target = tmp_path_factory.mktemp("pristine") / "mirror"
    res = mirror(Depotsync(tmp_path_factory.mktemp("home")), server, "signed", target)
    assert res.code == 0, res.err
    return target


def copy_of(pristine, tmp_path):
    target = tmp_path / "mirror"
    shutil.copytree(pristine, target)
    return target


def test_the_signatures_are_mirrored_and_apt_accepts_the_mirror_with_the_key(
        ds, repos, pristine, tmp_path):
    for name in ("InRelease", "Release", "Release.gpg"):
        assert (pristine / APT / SUITE / name).read_bytes() == \
            (repos["apt1"] / SUITE / name).read_bytes(), name
    ok, output = apt_get(pristine / APT, repos["key"], tmp_path, download=True)
    assert ok, output
    # Another maker's key is refused: the check is real.
    ok, output = apt_get(pristine / APT, repos["other"], tmp_path)
    assert not ok, output

    res = verify(ds, pristine, repos["key"])
    assert res.code == 0, res.err
    assert res.out == ""
    # A keyring named without a directory is the one in the working directory.
    shutil.copy(repos["key"], ds.home / "maker.gpg")
    res = verify(ds, pristine, "maker.gpg")
    assert res.code == 0, res.err
    res = verify(ds, pristine)
    assert res.code == 0, res.err
    assert f"{SUITE}/InRelease present, signature not checked (no --apt-keyring)" in res.err
    res = verify(ds, pristine, repos["other"])
    assert res.code == 2, res.err
    assert sorted(res.out.split()) == [f"{SUITE}/InRelease", f"{SUITE}/Release.gpg"]
    assert f"Failed to verify {SUITE}/InRelease: no good signature" in res.err


def flip_in_signed_text(path: Path):
    text = path.read_bytes()
    path.write_bytes(text.replace(b"Origin: Depotsync-Test", b"Origin: Depotsync-Tesu", 1))


def damage_release_without_inrelease(suite: Path):
    (suite / "InRelease").unlink()
    with open(suite / "Release", "ab") as f:
        f.write(b"Acquire-By-Hash: no\n")


def damage_packages(suite: Path):
    # Whichever form apt reads: the plain and the gzip'd index say the same.
    d = suite / "main/binary-amd64"
    text = (d / "Packages").read_bytes().replace(b"Version: 1.0-2", b"Version: 9.0-2", 1)
    (d / "Packages").write_bytes(text)
    (d / "Packages.gz").write_bytes(gzip.compress(text, mtime=0))


# what is tampered with -> (the damage, what apt says, the files verify names)
TAMPERING = {
    "inrelease": (lambda suite: flip_in_signed_text(suite / "InRelease"), "BADSIG",
                  [f"{SUITE}/InRelease"]),
    "release": (damage_release_without_inrelease, "BADSIG", [f"{SUITE}/Release.gpg"]),
    "packages": (damage_packages, "Hash Sum mismatch", None),
}


@pytest.mark.parametrize("what", sorted(TAMPERING))
def test_a_tampered_mirror_is_refused_until_a_run_repairs_it(ds, server, repos, pristine,
                                                             tmp_path, what):
    target = copy_of(pristine, tmp_path)
    damage, apt_says, verify_names = TAMPERING[what]
    damage(target / APT / SUITE)
    ok, output = apt_get(target / APT, repos["key"], tmp_path)
    assert not ok and apt_says in output, output
    if verify_names is not None:
        res = verify(ds, target, repos["key"])
        assert res.code == 2, res.err
        assert res.out.split() == verify_names

    res = mirror(ds, server, "signed", target)
    assert res.code == 0, res.err
    assert tree_digests(target / APT) == tree_digests(pristine / APT)
    ok, output = apt_get(target / APT, repos["key"], tmp_path, download=True)
    assert ok, output
    assert verify(ds, target, repos["key"]).code == 0


def test_an_inrelease_that_lists_other_files_fails_the_repository(ds, server, repos, pristine,
                                                                 tmp_path):
    # The maker's second revision, but with the first revision's InRelease:
    # validly signed, yet naming Packages files that are not the ones served.
    order = serve(server, "mismatch", apt=repos["apt2"])
    shutil.copy(repos["apt1"] / SUITE / "InRelease", order / APT / SUITE / "InRelease")
    target = copy_of(pristine, tmp_path)
    before = tree_digests(target)
    res = mirror(ds, server, "mismatch", target)
    assert res.code == 255, res.err
    assert (f"{SUITE}/InRelease does not list the same files as the Release file: "
            f"\"{SUITE}/main/binary-amd64/Packages\" differs") in res.err
    assert tree_digests(target) == before
    ok, output = apt_get(target / APT, repos["key"], tmp_path)
    assert ok, output


@pytest.mark.parametrize("inrelease,detached", [(False, False), (True, False), (False, True)],
                         ids=["unsigned", "inrelease-only", "release-gpg-only"])
def test_what_the_maker_signs_is_mirrored_and_absent_files_are_no_error(
        ds, server, repos, signer, pristine, tmp_path, inrelease, detached):
    upstream = tmp_path / "upstream"
    shutil.copytree(repos["apt1"], upstream)
    sign_apt(upstream, signer, inrelease=inrelease, detached=detached)
    prefix = f"partial-{int(inrelease)}{int(detached)}"
    serve(server, prefix, apt=upstream)
    # Over a mirror that has both: a signature the maker dropped goes too, else
    # it would describe an older Release than the one beside it.
    target = copy_of(pristine, tmp_path)
    res = mirror(ds, server, prefix, target)
    assert res.code == 0, res.err
    suite = target / APT / SUITE
    assert (suite / "InRelease").exists() == inrelease
    assert (suite / "Release.gpg").exists() == detached
    assert tree_digests(target / APT) == tree_digests(upstream)
    ok, output = apt_get(target / APT, repos["key"], tmp_path, download=True)
    # An unsigned suite stays unsigned: apt refuses it with signature checks on.
    assert ok == (inrelease or detached), output
    res = verify(ds, target, repos["key"])
    assert res.code == 0, res.err
    if not (inrelease or detached):
        assert "not signed (no dists/stable/InRelease or dists/stable/Release.gpg)" in res.err


# inotify(7), read through libc: the order of the renames into watched directories.
IN_MOVED_TO = 0x80
_libc = ctypes.CDLL(None, use_errno=True)


class RenameWatch:
    def __init__(self, root: Path, dirs):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.dirs = {}
        for d in dirs:
            wd = _libc.inotify_add_watch(self.fd, str(root / d).encode(), IN_MOVED_TO)
            assert wd >= 0, (d, os.strerror(ctypes.get_errno()))
            self.dirs[wd] = d

    def renamed(self):
        names = []
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            at = 0
            while at < len(buf):
                wd, _, _, length = struct.unpack_from("iIII", buf, at)
                name = buf[at + 16:at + 16 + length].rstrip(b"\0").decode()
                names.append(f"{self.dirs[wd]}/{name}")
                at += 16 + length
        os.close(self.fd)
        return names


ORDER = {
    "apt": (APT, "apt", [SUITE, f"{SUITE}/main/binary-amd64", f"{SUITE}/main/binary-i386"],
            [f"{SUITE}/InRelease", f"{SUITE}/Release", f"{SUITE}/Release.gpg"]),
    "yum": (YUM, "yum", ["repodata"], ["repodata/repomd.xml", "repodata/repomd.xml.asc"]),
}


@pytest.mark.parametrize("fmt", sorted(ORDER))
def test_the_index_files_are_renamed_after_every_file_they_describe(ds, server, repos,
                                                                    tmp_path, fmt):
    repo, kind, watched, index = ORDER[fmt]
    serve(server, f"order-{fmt}-1", **{kind: repos[kind + "1"]})
    serve(server, f"order-{fmt}-2", **{kind: repos[kind + "2"]})
    target = tmp_path / "mirror"
    res = mirror(ds, server, f"order-{fmt}-1", target)
    assert res.code == 0, res.err
    watch = RenameWatch(target / repo, watched)
    res = mirror(ds, server, f"order-{fmt}-2", target)
    assert res.code == 0, res.err
    renamed = watch.renamed()
    # New metadata files of the second revision were renamed, then the index.
    assert len(renamed) > len(index), renamed
    assert renamed[-len(index):] == index, renamed
    assert not set(index) & set(renamed[:-len(index)]), renamed
    for name in index:
        assert (target / repo / name).read_bytes() == (repos[kind + "2"] / name).read_bytes()
