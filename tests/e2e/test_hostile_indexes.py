"""Hostile indexes against nginx with mutual TLS: a small compressed primary
file that inflates to a gibibyte of one package summary, and a Packages file
whose one paragraph runs for megabytes, fail the mirror run with an error that
names the file and the limit, within bounded memory (peak RSS measured with
/usr/bin/time), and leave the previous mirror byte for byte as it was. Sizes
that would wrap the size listing's sums are refused instead of printed as
negative figures."""
import hashlib
import re
import subprocess
import zlib
from pathlib import Path

import pytest

from support.cli import binary
from support.mirror_repos import SyntheticYum, tree_digests
from support.orders import v2_order

YUM = "r/x/bomb-1.0-amd64_acme_linux_8-yum"
APT = "r/x/bomb-1.0-amd64_acme_linux_8-apt"
PACKAGES = "dists/stable/main/binary-amd64/Packages"
MAX_RSS_KB = 100 * 1000 * 1000 // 1024  # 100 MB
INT64_MAX = 9223372036854775807


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def write_yum_primary(root: Path, packed: bytes, revision: str):
    """Replaces the repository's primary file by `packed` (gzip bytes)."""
    repodata = root / "repodata"
    for old in repodata.glob("*-primary.xml.gz"):
        old.unlink()
    name = f"repodata/{sha256(packed)}-primary.xml.gz"
    (root / name).write_bytes(packed)
    (repodata / "repomd.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<repomd xmlns="http://linux.duke.edu/metadata/repo">\n'
        f"<revision>{revision}</revision>\n"
        f'<data type="primary"><checksum type="sha256">{sha256(packed)}</checksum>'
        f'<location href="{name}"/><size>{len(packed)}</size></data>\n</repomd>\n')
    return name


def bomb_primary(summary_bytes=1 << 30) -> bytes:
    """One package whose summary is `summary_bytes` blanks, compressed while
    it is generated (about 1 MB for a gibibyte)."""
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    out = [z.compress(b'<?xml version="1.0" encoding="UTF-8"?>\n'
                      b'<metadata xmlns="http://linux.duke.edu/metadata/common" packages="1">\n'
                      b'<package type="rpm"><name>bomb</name><arch>noarch</arch><summary>')]
    chunk = b" " * (1 << 20)
    for _ in range(summary_bytes // len(chunk)):
        out.append(z.compress(chunk))
    out.append(z.compress(b"</summary></package>\n</metadata>\n"))
    out.append(z.flush())
    return b"".join(out)


def write_apt(root: Path, packages: bytes, date: str):
    """A suite "stable" whose one Packages file is `packages`."""
    index = root / PACKAGES
    index.parent.mkdir(parents=True, exist_ok=True)
    index.write_bytes(packages)
    line = f" {sha256(packages)} {len(packages):>16} main/binary-amd64/Packages"
    (root / "dists/stable/Release").write_text(
        f"Origin: test\nSuite: stable\nDate: {date}\nSHA256:\n{line}\n")


def apt_paragraph(name, content: bytes, size=None):
    filename = f"pool/main/{name}_1.0_all.deb"
    return (f"Package: {name}\nVersion: 1.0\nArchitecture: all\nFilename: {filename}\n"
            f"Size: {len(content) if size is None else size}\nSHA256: {sha256(content)}\n"
            "Description: test\n").encode(), filename


def good_apt(root: Path):
    content = b"a small package"
    paragraph, filename = apt_paragraph("small", content)
    (root / filename).parent.mkdir(parents=True, exist_ok=True)
    (root / filename).write_bytes(content)
    write_apt(root, paragraph, "Sat, 13 Apr 2024 10:15:30 UTC")


def bomb_apt(root: Path):
    """One paragraph whose description runs for 8 MiB of lines under the
    line limit."""
    line = b" " + b"x" * 60000 + b"\n"
    text = b"Package: bomb\nVersion: 1.0\nDescription: bomb\n" + line * (8 * 1024 * 1024 // len(line))
    write_apt(root, text, "Sun, 14 Apr 2024 10:15:30 UTC")


def new_order(server, prefix, kind):
    """An order of one repository of `kind` below the docroot prefix; the
    repository's upstream root."""
    path = YUM if kind == "yum" else APT
    order = server.docroot / prefix
    v2_order(order, [path])
    return order / path


def timed_run(ds, *args):
    """(result, peak RSS in KB) of a run under /usr/bin/time -v."""
    proc = subprocess.run(["/usr/bin/time", "-v", binary(), *args], env=ds.env, cwd=ds.home,
                          capture_output=True, text=True, timeout=300)
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    assert peak, proc.stderr
    return proc, int(peak.group(1))


@pytest.mark.parametrize("kind", ["yum", "apt"])
def test_bomb_index_fails_in_bounded_memory_and_keeps_the_previous_mirror(ds, server, tmp_path,
                                                                         kind):
    prefix = f"bomb-{kind}"
    repo = new_order(server, prefix, kind)
    if kind == "yum":
        syn = SyntheticYum(repo)
        syn.add("small", "1.0", b"a small package")
        syn.write("1")
    else:
        good_apt(repo)
    mirror = tmp_path / "mirror"
    args = server.remote_args(prefix, mirror)
    res = ds.run("mirror", *args, "--no-progress")
    assert res.code == 0, res.err
    before = tree_digests(mirror)

    if kind == "yum":
        name = write_yum_primary(repo, bomb_primary(), "2")
        expected = re.escape(f'{name}: text of element "summary" exceeds the limit of 1 MiB')
    else:
        bomb_apt(repo)
        expected = (re.escape(f"error parsing {PACKAGES}: paragraph at line ") +
                    r"\d+ exceeds the limit of 1 MiB")
    proc, peak_kb = timed_run(ds, "mirror", *args, "--no-progress")
    assert proc.returncode == 255, proc.stderr
    assert re.search(expected, proc.stderr), proc.stderr
    assert peak_kb < MAX_RSS_KB, peak_kb
    assert tree_digests(mirror) == before


@pytest.mark.parametrize("kind, sizes, field", [
    ("yum", [INT64_MAX, INT64_MAX], "package"),
    ("yum", [-5], "package"),
    ("apt", [INT64_MAX, INT64_MAX], "Size"),
    ("apt", [-5], "Size"),
])
def test_size_listing_refuses_sizes_that_would_wrap(ds, server, tmp_path, kind, sizes, field):
    prefix = f"sizes-{kind}-{len(sizes)}"
    repo = new_order(server, prefix, kind)
    if kind == "yum":
        syn = SyntheticYum(repo)
        for i, size in enumerate(sizes):
            syn.add(f"huge{i}", "1.0", b"content")
            syn.packages[-1]["size"] = size
        syn.write("1")
        file = next((repo / "repodata").glob("*-primary.xml.gz")).relative_to(repo)
    else:
        text = b"\n".join(apt_paragraph(f"huge{i}", b"content", size)[0]
                          for i, size in enumerate(sizes))
        write_apt(repo, text, "Sat, 13 Apr 2024 10:15:30 UTC")
        file = "error parsing " + PACKAGES
    mirror = tmp_path / "mirror"
    mirror.mkdir()

    res = ds.run("list", "remote", "repos", "size", *server.remote_args(prefix, mirror))
    assert res.code == 255, res.err
    assert f'{file}: invalid size {sizes[0]} in "{field}"' in res.err
    assert "Repo Size" not in res.out
    assert not re.search(r"-\d+(\.\d)? [KMGTPE]?i?B", res.out)
