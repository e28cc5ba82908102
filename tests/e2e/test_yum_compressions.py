"""Yum repositories in every compression that repository tools write, built by
the real tools: createrepo_c --general-compress-type=gz|xz|bz2 (Debian 12's
createrepo_c 0.17 cannot write zstd, so that repository is written in gzip and
recompressed with the zstd tool, each file re-listed with its new checksum and
size, as createrepo_c 1.0 writes it by default), with zchunk copies and the
further data types a distribution publishes (group, group_gz, updateinfo,
modules, filelists-ext) added by modifyrepo_c, and repomd.xml signed. Each is
mirrored, its metadata files all present and as listed, verified, listed, and
accepted by dnf with the signature of repomd.xml checked."""
import gzip
import hashlib
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from support.cli import Depotsync
from support.mirror_repos import real_yum, recompress_yum, sign_yum
from support.orders import v2_order

REPO_NS = {"r": "http://linux.duke.edu/metadata/repo"}
COMPRESSIONS = ["gz", "zstd", "xz", "bz2"]
PACKAGES = ["lib-2.0-3.noarch", "tool-1.0-1.noarch", "tool-1.1-1.noarch"]

COMPS = """<?xml version="1.0" encoding="UTF-8"?>
<comps><group><id>tools</id><name>Tools</name><description>Tools</description>
<default>true</default><uservisible>true</uservisible>
<packagelist><packagereq type="mandatory">tool</packagereq></packagelist></group></comps>
"""
UPDATEINFO = """<?xml version="1.0" encoding="UTF-8"?>
<updates><update from="maker@example.org" status="stable" type="bugfix" version="1.4">
<id>FIX-2026-1</id><title>tool fix</title><issued date="2026-01-01 00:00:00"/>
<description>Fixes tool.</description><pkglist><collection short="c"><name>c</name>
<package name="tool" version="1.1" release="1" epoch="0" arch="noarch">
<filename>tool-1.1-1.noarch.rpm</filename></package></collection></pkglist></update></updates>
"""
MODULES = "---\ndocument: modulemd-defaults\nversion: 1\ndata:\n  module: tool\n  stream: \"1\"\n...\n"
FILELISTS_EXT = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                 '<filelists-ext xmlns="http://linux.duke.edu/metadata/filelists-ext" packages="0"/>\n')


def repo_path(kind):
    return f"r/x/{kind}-1.0-amd64_acme_linux_8-yum"


def build(base: Path, out: Path, kind: str, gnupghome: Path):
    """The repository in `kind`; the zstd one recompressed from gzip."""
    shutil.copytree(base, out)
    shutil.rmtree(out / "repodata")
    written = "gz" if kind == "zstd" else kind
    subprocess.run(["createrepo_c", "--quiet", "--database", "--zck",
                    f"--general-compress-type={written}", "--revision", "7", str(out)],
                   check=True, capture_output=True)
    extra = out.parent / f"{kind}-extra"
    extra.mkdir()
    for name, text in (("comps.xml", COMPS), ("updateinfo.xml", UPDATEINFO),
                       ("modules.yaml", MODULES), ("filelists-ext.xml", FILELISTS_EXT)):
        (extra / name).write_text(text)
    (extra / "comps.xml.gz").write_bytes(gzip.compress(COMPS.encode(), mtime=0))
    modify = ["modifyrepo_c", f"--compress-type={written}"]
    for mdtype, name in (("group", "comps.xml"), ("updateinfo", "updateinfo.xml"),
                         ("modules", "modules.yaml"), ("filelists-ext", "filelists-ext.xml")):
        subprocess.run([*modify, f"--mdtype={mdtype}", str(extra / name), str(out / "repodata")],
                       check=True, capture_output=True)
    subprocess.run(["modifyrepo_c", "--no-compress", "--mdtype=group_gz",
                    str(extra / "comps.xml.gz"), str(out / "repodata")],
                   check=True, capture_output=True)
    if kind == "zstd":
        recompress_yum(out, "zstd")
    sign_yum(out, gnupghome)


def listed(repo: Path):
    """(type, location, size, sha256) of every data entry of repomd.xml."""
    root = ET.parse(repo / "repodata/repomd.xml").getroot()
    out = []
    for d in root.findall("r:data", REPO_NS):
        checksum = d.find("r:checksum", REPO_NS)
        assert checksum.get("type") == "sha256"
        out.append((d.get("type"), d.find("r:location", REPO_NS).get("href"),
                    int(d.find("r:size", REPO_NS).text), checksum.text))
    return out


def magic(path: Path) -> str:
    head = path.read_bytes()[:6]
    for name, prefix in (("gz", b"\x1f\x8b"), ("zstd", b"\x28\xb5\x2f\xfd"),
                         ("xz", b"\xfd7zXZ\x00"), ("bz2", b"BZh"), ("zck", b"\x00ZCK1")):
        if head.startswith(prefix):
            return name
    return "plain"


def dnf(repo: Path, state: Path, *command):
    shutil.rmtree(state, ignore_errors=True)
    key = repo / "repodata/repomd.xml.key"
    return subprocess.run(
        ["dnf", "-y", "-q", "--disableplugin=*", "--releasever=1",
         f"--repofrompath=m,file://{repo}", "--repo=m", f"--setopt=cachedir={state}/cache",
         f"--setopt=persistdir={state}/persist", f"--setopt=logdir={state}",
         "--setopt=reposdir=/dev/null", "--setopt=m.gpgcheck=0", "--setopt=m.repo_gpgcheck=1",
         f"--setopt=m.gpgkey=file://{key}", "--setopt=skip_if_unavailable=False", *command],
        capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def mirrored(server, tmp_path_factory):
    """Every compression's repository served in one order and mirrored once."""
    base = tmp_path_factory.mktemp("yum")
    real_yum(base / "base")
    gnupghome = tmp_path_factory.mktemp("gnupg")
    order = server.docroot / "compressions"
    v2_order(order, [repo_path(k) for k in COMPRESSIONS])
    for kind in COMPRESSIONS:
        build(base / "base", order / repo_path(kind), kind, gnupghome)
    mirror = tmp_path_factory.mktemp("mirror") / "mirror"
    ds = Depotsync(tmp_path_factory.mktemp("home"))
    res = ds.run("mirror", "--no-progress", *server.remote_args("compressions", mirror),
                 timeout=300)
    return dict(order=order, mirror=mirror, ds=ds, result=res)


@pytest.mark.parametrize("kind", COMPRESSIONS)
def test_each_compression_is_mirrored_verified_listed_and_accepted_by_dnf(mirrored, kind,
                                                                          tmp_path):
    assert mirrored["result"].code == 0, mirrored["result"].err
    upstream = mirrored["order"] / repo_path(kind)
    local = mirrored["mirror"] / repo_path(kind)
    entries = listed(upstream)
    types = {t for t, *_ in entries}
    assert {"primary", "filelists", "other", "primary_db", "primary_zck", "group", "group_gz",
            "updateinfo", "modules", "filelists-ext"} <= types
    primary = next(loc for t, loc, *_ in entries if t == "primary")
    assert magic(upstream / primary) == kind
    # Every listed file, whatever its type and compression, is mirrored as listed.
    for mdtype, location, size, digest in entries:
        data = (local / location).read_bytes()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (size, digest), mdtype
    for name in ("repomd.xml", "repomd.xml.asc", "repomd.xml.key"):
        assert (local / "repodata" / name).read_bytes() == \
            (upstream / "repodata" / name).read_bytes()

    ds = mirrored["ds"]
    res = ds.run("verify", "--path", str(mirrored["mirror"]), "--repo", repo_path(kind))
    assert res.code == 0, res.err
    res = ds.run("list", "local", "packages", "--path", str(mirrored["mirror"]),
                 "--repo", repo_path(kind))
    assert res.code == 0, res.err
    assert sorted(line for line in res.out.splitlines() if line.endswith(".rpm")) == \
        [p + ".rpm" for p in PACKAGES]

    made = dnf(local, tmp_path / "dnf", "makecache")
    assert made.returncode == 0, made.stderr
    query = dnf(local, tmp_path / "dnf", "repoquery", "--available",
                "--qf", "%{name}-%{version}-%{release}.%{arch}")
    assert query.returncode == 0, query.stderr
    assert sorted(query.stdout.split()) == PACKAGES
    print(f"\n{kind:5s} primary {magic(local / primary):5s} {len(entries)} data entries "
          f"mirrored as listed, verify ok, dnf makecache with repo_gpgcheck ok")


def test_dnf_refuses_the_mirror_when_its_repomd_is_tampered(mirrored, tmp_path):
    """The signature check of the acceptance above is real."""
    local = tmp_path / "copy"
    shutil.copytree(mirrored["mirror"] / repo_path("zstd"), local)
    with open(local / "repodata/repomd.xml", "a") as f:
        f.write("<!-- changed -->\n")
    made = dnf(local, tmp_path / "dnf", "makecache")
    assert made.returncode != 0
    assert "GPG signature" in made.stderr
