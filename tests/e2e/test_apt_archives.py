"""Apt repositories as archive tools publish them today, mirrored and then read
by apt itself: a Release that announces Acquire-By-Hash gets its by-hash names
served by the mirror (made from the verified index files, older ones removed
when the index moves on), and a server that lists Packages but serves only its
xz compression, or lists only Packages.xz, mirrors and lists its packages."""
import gzip
import hashlib
import lzma
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from support.mirror_repos import real_apt
from support.orders import v2_order

APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
ARCHES = ("amd64", "i386")
LISTS = {"MD5Sum": hashlib.md5, "SHA1": hashlib.sha1, "SHA256": hashlib.sha256,
         "SHA512": hashlib.sha512}


@pytest.fixture(scope="module")
def pool(tmp_path_factory):
    """A repository of real .deb packages (dpkg-deb, apt-ftparchive), built once."""
    repo = tmp_path_factory.mktemp("apt") / "repo"
    real_apt(repo)
    return repo


def publish(repo: Path, kinds=("", ".gz", ".xz"), by_hash=True, served=None):
    """Packages per architecture in the compressions `kinds` ("" the plain
    file), and the suite's Release over them, written by apt-ftparchive (with
    "Acquire-By-Hash: yes" and its own by-hash copies when `by_hash`). Then
    only the kinds in `served` (all by default) stay on the server: the Release
    still lists the others."""
    for arch in ARCHES:
        d = repo / "dists/stable/main" / f"binary-{arch}"
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        packages = subprocess.run(["apt-ftparchive", "--arch", arch, "packages", "pool"], cwd=repo,
                                  check=True, capture_output=True).stdout
        writers = {"": lambda b: b, ".gz": lambda b: gzip.compress(b, mtime=0),
                   ".xz": lambda b: lzma.compress(b)}
        for kind in kinds:
            (d / f"Packages{kind}").write_bytes(writers[kind](packages))
    (repo / "dists/stable/Release").unlink(missing_ok=True)
    options = ["-o", "APT::FTPArchive::Release::Suite=stable",
               "-o", "APT::FTPArchive::Release::Codename=stable",
               "-o", "APT::FTPArchive::Release::Architectures=amd64 i386",
               "-o", "APT::FTPArchive::Release::Components=main"]
    if by_hash:
        options += ["-o", "APT::FTPArchive::DoByHash=true",
                    "-o", "APT::FTPArchive::Release::Acquire-By-Hash=yes"]
    release = subprocess.run(["apt-ftparchive", *options, "release", "dists/stable"], cwd=repo,
                             check=True, capture_output=True).stdout
    (repo / "dists/stable/Release").write_bytes(release)
    for kind in set(kinds) - set(kinds if served is None else served):
        for arch in ARCHES:
            (repo / "dists/stable/main" / f"binary-{arch}" / f"Packages{kind}").unlink()


def release_lists(release: Path):
    """List name -> [(hex, path relative to the suite)] of a Release file."""
    lists, current = {}, None
    for line in release.read_text().splitlines():
        if not line.startswith(" "):
            key = line.split(":", 1)[0]
            current = key if key in LISTS else None
            if current:
                lists[current] = []
        elif current:
            hexdigest, _, path = line.split()
            lists[current].append((hexdigest, path))
    return lists


def by_hash_names(repo: Path):
    """Relative path of every by-hash file below `repo`."""
    return sorted(str(p.relative_to(repo)) for p in repo.rglob("*")
                  if p.is_file() and "by-hash" in p.parts)


def serve(server, pool, prefix, **publish_args):
    order = server.docroot / prefix
    v2_order(order, [APT])
    shutil.copytree(pool, order / APT)
    publish(order / APT, **publish_args)
    return order / APT


def apt_client(repo: Path, state: Path, *commands):
    """apt-get on the mirrored repository alone, with its lists, cache and
    status in `state`. The mirror holds no InRelease or Release.gpg yet, so the
    source is marked trusted: what is tested here is which files apt finds,
    not the signature of the suite."""
    shutil.rmtree(state, ignore_errors=True)
    for d in ("lists/partial", "cache/archives/partial", "parts", "downloads"):
        (state / d).mkdir(parents=True)
    (state / "sources.list").write_text(f"deb [trusted=yes] file://{repo} stable main\n")
    (state / "status").write_text("")
    base = ["apt-get", "-q", f"-o=Dir::Etc::SourceList={state}/sources.list",
            f"-o=Dir::Etc::SourceParts={state}/parts", f"-o=Dir::Etc::Parts={state}/parts",
            "-o=Dir::Etc::Preferences=/dev/null", f"-o=Dir::Etc::PreferencesParts={state}/parts",
            f"-o=Dir::State={state}", f"-o=Dir::State::Lists={state}/lists",
            f"-o=Dir::State::status={state}/status", f"-o=Dir::Cache={state}/cache",
            "-o=APT::Architecture=amd64", "-o=APT::Architectures=amd64", "-o=Debug::NoLocking=1"]
    out = []
    for command in commands:
        proc = subprocess.run(base + command, cwd=state / "downloads", capture_output=True,
                              text=True, timeout=120)
        out.append(proc.stdout + proc.stderr)
        if proc.returncode != 0:
            return False, "\n".join(out)
    return True, "\n".join(out)


def mirror(ds, server, prefix, path):
    return ds.run("mirror", "--no-progress", *server.remote_args(prefix, path), timeout=120)


def test_by_hash_names_are_served_and_follow_the_index(ds, server, pool, tmp_path):
    upstream = serve(server, pool, "byhash")
    mirror_dir = tmp_path / "mirror"
    local = mirror_dir / APT
    res = mirror(ds, server, "byhash", mirror_dir)
    assert res.code == 0, res.err

    # Every file of every list has its by-hash name, the very file (a hard
    # link), made here: none was fetched from the server.
    lists = release_lists(local / "dists/stable/Release")
    assert set(lists) == set(LISTS)
    want = []
    for name, entries in lists.items():
        for hexdigest, path in entries:
            listed = local / "dists/stable" / path
            alias = listed.parent / "by-hash" / name / hexdigest
            want.append(str(alias.relative_to(local)))
            assert os.stat(alias).st_ino == os.stat(listed).st_ino, alias
            assert LISTS[name](alias.read_bytes()).hexdigest() == hexdigest
            assert os.stat(alias).st_mode & 0o777 == 0o644
    assert by_hash_names(local) == sorted(want)
    assert not [u for u in server.requests("/byhash/") if "by-hash" in u]

    # apt asks for the by-hash names: with every canonical Packages file gone
    # from a copy of the mirror it still updates and downloads.
    copy = tmp_path / "copy"
    shutil.copytree(local, copy)
    for arch in ARCHES:
        for p in (copy / "dists/stable/main" / f"binary-{arch}").glob("Packages*"):
            p.unlink()
    ok, why = apt_client(copy, tmp_path / "apt", ["update"], ["download", "hello", "tool"])
    assert ok, why
    assert sorted(p.name for p in (tmp_path / "apt/downloads").iterdir()) == \
        ["hello_1.0-2_amd64.deb", "tool_2%3a0.9_all.deb"]

    # The next revision: new by-hash names, the old ones gone, apt content. A
    # link planted among them goes as a link: what it points at stays.
    old = set(by_hash_names(local))
    outside = tmp_path / "outside"
    outside.write_text("not the mirror's")
    planted = local / "dists/stable/main/binary-amd64/by-hash/SHA256" / ("0" * 64)
    os.symlink(outside, planted)
    (upstream / "pool/main/t/tool/tool_1.5_all.deb").unlink()
    publish(upstream)
    res = mirror(ds, server, "byhash", mirror_dir)
    assert res.code == 0, res.err
    new = set(by_hash_names(local))
    assert old - new, "the names of the previous index are removed"
    assert not os.path.lexists(planted) and outside.read_text() == "not the mirror's"
    for path in new:
        hexdigest, name = Path(path).name, Path(path).parent.name
        assert LISTS[name]((local / path).read_bytes()).hexdigest() == hexdigest
    assert len(new) == sum(len(v) for v in release_lists(local / "dists/stable/Release").values())
    ok, why = apt_client(local, tmp_path / "apt", ["update"], ["download", "hello"])
    assert ok, why

    # A Release that stops announcing by-hash leaves none behind.
    publish(upstream, by_hash=False)
    res = mirror(ds, server, "byhash", mirror_dir)
    assert res.code == 0, res.err
    assert by_hash_names(local) == []


def test_by_hash_never_writes_through_a_link(ds, server, pool, tmp_path):
    serve(server, pool, "byhash-link")
    mirror_dir = tmp_path / "mirror"
    outside = tmp_path / "outside"
    outside.mkdir()
    (mirror_dir / APT / "dists/stable/main/binary-amd64").mkdir(parents=True)
    os.symlink(outside, mirror_dir / APT / "dists/stable/main/binary-amd64/by-hash")
    res = mirror(ds, server, "byhash-link", mirror_dir)
    assert res.code == 255, res.err
    assert "is no plain directory" in res.err, res.err
    assert list(outside.iterdir()) == []
    assert not (mirror_dir / APT / "dists/stable/Release").exists()


# (the compressions the Release lists, those the server has) -> the Warnings
CASES = {
    "xz-only": (("", ".xz"), (".xz",)),
    "only-xz-listed": ((".xz",), (".xz",)),
    "gz-and-xz-served": (("", ".gz", ".xz"), (".gz", ".xz")),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_index_served_in_one_compression_mirrors_and_lists(ds, server, pool, tmp_path, case):
    listed, served = CASES[case]
    prefix = f"compressed-{case}"
    upstream = serve(server, pool, prefix, kinds=listed, served=served)
    mirror_dir = tmp_path / "mirror"
    res = mirror(ds, server, prefix, mirror_dir)
    assert res.code == 0, res.err
    skipped = [f"dists/stable/main/binary-{a}/Packages{k}" for a in ARCHES
               for k in listed if k not in served]
    warnings = [line for line in res.err.splitlines() if line.startswith("skipping ")]
    assert len(warnings) == len(skipped), res.err
    for path in skipped:
        assert sum(f"skipping {path}: listed in dists/stable/Release but not on the server"
                   in w for w in warnings) == 1, res.err
    local = mirror_dir / APT
    for a in ARCHES:
        for k in served:
            path = f"dists/stable/main/binary-{a}/Packages{k}"
            assert (local / path).read_bytes() == (upstream / path).read_bytes()

    want = sorted(p.name for p in (upstream / "pool").rglob("*.deb"))
    for where in ("remote", "local"):
        args = server.remote_args(prefix, mirror_dir) if where == "remote" else \
            ["--path", str(mirror_dir)]
        res = ds.run("list", where, "packages", *args)
        assert res.code == 0, res.err
        names = [n for n in res.out.splitlines()[2:] if n]
        assert sorted(names) == want, res.out
    res = ds.run("verify", "--path", str(mirror_dir))
    assert res.code == 0 and f"Repository {APT}: verified" in res.err, res.err
    if "" in listed:
        # apt finds an index only by its uncompressed name in the Release (it
        # ignores a suite that lists Packages.xz alone, upstream as well).
        ok, why = apt_client(local, tmp_path / "apt", ["update"], ["download", "hello"])
        assert ok, why

    # A second run finds what it fetched up to date and warns again only.
    res = mirror(ds, server, prefix, mirror_dir)
    assert res.code == 0, res.err
    assert len([ln for ln in res.err.splitlines() if ln.startswith("skipping ")]) == len(skipped)


def test_an_index_the_server_has_in_no_compression_fails(ds, server, pool, tmp_path):
    upstream = serve(server, pool, "compressed-none", kinds=("", ".xz"))
    for a in ARCHES:
        for k in ("", ".xz"):
            (upstream / f"dists/stable/main/binary-{a}/Packages{k}").unlink()
    mirror_dir = tmp_path / "mirror"
    res = mirror(ds, server, "compressed-none", mirror_dir)
    assert res.code == 255, res.err
    assert "error downloading dists/stable/main/binary-" in res.err, res.err
    assert "404" in res.err, res.err
    assert not (mirror_dir / APT / "dists/stable/Release").exists()


# How archive tools pad a checksum line: apt-ftparchive's 16-character size
# column, the narrower column of Debian's archive (the widest size of the
# list), and a single space.
PADDINGS = {
    "ftparchive": None,
    "debian": lambda hexdigest, size, path, width: f" {hexdigest} {size:>{width}} {path}",
    "one-space": lambda hexdigest, size, path, width: f" {hexdigest} {size} {path}",
}


@pytest.mark.parametrize("padding", sorted(PADDINGS))
def test_release_checksum_lines_are_read_whatever_the_padding(ds, server, pool, tmp_path,
                                                              padding):
    prefix = f"padding-{padding}"
    upstream = serve(server, pool, prefix, by_hash=False)
    release = upstream / "dists/stable/Release"
    if PADDINGS[padding]:
        lines = release.read_text().splitlines()
        width = max(len(ln.split()[1]) for ln in lines if ln.startswith(" "))
        release.write_text("\n".join(
            PADDINGS[padding](*ln.split()[:1], int(ln.split()[1]), ln.split()[2], width)
            if ln.startswith(" ") else ln for ln in lines) + "\n")
        assert " " * 16 not in release.read_text()
    mirror_dir = tmp_path / "mirror"
    res = mirror(ds, server, prefix, mirror_dir)
    assert res.code == 0, res.err
    local = mirror_dir / APT
    assert (local / "dists/stable/Release").read_bytes() == release.read_bytes()
    for a in ARCHES:
        for k in ("", ".gz", ".xz"):
            path = f"dists/stable/main/binary-{a}/Packages{k}"
            assert (local / path).read_bytes() == (upstream / path).read_bytes()
    ok, why = apt_client(local, tmp_path / "apt", ["update"], ["download", "hello"])
    assert ok, why
