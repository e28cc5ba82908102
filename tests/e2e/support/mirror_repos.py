"""Repositories for the mirror tests.

`real_yum` and `real_apt` run the repository builders of the format tests
(rpmbuild + createrepo_c, dpkg-deb + apt-ftparchive). `SyntheticYum` writes a
yum repository by hand (repomd.xml and a gzip'd primary.xml) around package
files of any content, so a test can state paths, versions, architectures and
digests that no real build would give: a hostile location, a wrong digest, ties
across architectures, a large file."""
import gzip
import hashlib
import json
import os
import re
import subprocess
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[3]


def real_yum(out: Path):
    subprocess.run(["bash", str(SOURCE / "tests/repository/yum/make_repo.sh"), str(out)], check=True)


def real_apt(out: Path):
    subprocess.run(["bash", str(SOURCE / "tests/repository/apt/make_repo.sh"), str(out)], check=True)


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class SyntheticYum:
    """A yum repository of (name, version, release, arch, content) packages at
    Packages/<name>-<version>-<release>.<arch>.rpm unless a location is given."""

    def __init__(self, root: Path):
        self.root = Path(root)
        self.packages = []

    def add(self, name, version, content: bytes, release="1", arch="noarch", location=None,
            digest=None):
        location = location or f"Packages/{name}-{version}-{release}.{arch}.rpm"
        if ".." not in location.split("/"):
            target = self.root / location
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)
        self.packages.append(dict(name=name, version=version, release=release, arch=arch,
                                  location=location, size=len(content),
                                  digest=digest or _sha256(content)))
        return location

    def write(self, revision="1"):
        entries = []
        for p in self.packages:
            entries.append(
                '<package type="rpm"><name>{name}</name><arch>{arch}</arch>'
                '<version epoch="0" ver="{version}" rel="{release}"/>'
                '<checksum type="sha256" pkgid="YES">{digest}</checksum>'
                '<size package="{size}" installed="{size}" archive="{size}"/>'
                '<location href="{location}"/></package>'.format(**p))
        primary = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                   '<metadata xmlns="http://linux.duke.edu/metadata/common" '
                   'xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="%d">\n%s\n</metadata>\n'
                   % (len(entries), "\n".join(entries))).encode()
        packed = gzip.compress(primary, mtime=0)
        repodata = self.root / "repodata"
        repodata.mkdir(parents=True, exist_ok=True)
        for old in repodata.glob("*-primary.xml.gz"):
            old.unlink()
        name = f"repodata/{_sha256(packed)}-primary.xml.gz"
        (self.root / name).write_bytes(packed)
        repomd = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<repomd xmlns="http://linux.duke.edu/metadata/repo">\n'
            f'<revision>{revision}</revision>\n'
            '<data type="primary">'
            f'<checksum type="sha256">{_sha256(packed)}</checksum>'
            f'<open-checksum type="sha256">{_sha256(primary)}</open-checksum>'
            f'<location href="{name}"/><size>{len(packed)}</size>'
            f'<open-size>{len(primary)}</open-size></data>\n</repomd>\n')
        (repodata / "repomd.xml").write_text(repomd)


def image_list_repo(root: Path, image: str, versions):
    """A static image-list ("docker") repository of one image. `versions`: list of
    (version tag, config content, [layer contents]). Returns image -> blob path
    (relative to `root`) by content."""
    root = Path(root)
    blobs = {}

    def blob(content: bytes):
        path = f"{image}/blobs/sha256:{_sha256(content)}"
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(content)
        blobs[content] = path
        return {"mediaType": "application/octet-stream", "digest": f"sha256:{_sha256(content)}",
                "size": len(content)}

    manifests = []
    for tag, config, layers in versions:
        doc = json.dumps({"schemaVersion": 2,
                          "mediaType": "application/vnd.oci.image.manifest.v1+json",
                          "config": blob(config), "layers": [blob(x) for x in layers]}).encode()
        ident = f"sha256:{_sha256(doc)}"
        for name in (ident, tag):
            target = root / image / "manifests" / "2" / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(doc)
        manifests.append({"manifest_id": ident, "tags": [tag]})
    (root / "app").mkdir(parents=True, exist_ok=True)
    (root / "app" / f"{image}.json").write_text(json.dumps({"name": image}))
    (root / image / "tags").mkdir(parents=True, exist_ok=True)
    (root / image / "tags" / "list").write_text(
        json.dumps({"name": image, "tags": [v[0] for v in versions]}))
    (root / "image_list.json").write_text(
        json.dumps({"images": [{"name": image, "manifests": manifests}]}))
    return blobs


# The run lock of a mirror directory: no content of the mirror, it holds the
# pid of the last run that wrote there.
RUN_LOCK = ".depotsync.lock"


def tree_digests(root: Path):
    """Relative path -> sha256 of every file below `root` but the run lock."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = Path(dirpath) / f
            if p == Path(root) / RUN_LOCK:
                continue
            out[str(p.relative_to(root))] = _sha256(p.read_bytes())
    return out


def modes(root: Path):
    """Relative path -> permission bits of every file below `root`."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = Path(dirpath) / f
            out[str(p.relative_to(root))] = os.stat(p).st_mode & 0o777
    return out


def file_appears(root: Path, prefix: str, timeout=30) -> bool:
    """Whether a file whose name starts with `prefix` (a final name or the
    temporary file of one being downloaded) appears below `root` in time."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(p.name.startswith(prefix) for p in root.rglob("*")):
            return True
        time.sleep(0.05)
    return False


def temp_files(root: Path):
    """Files whose name is not one the upstream tree could hold: a final name
    followed by the random decimal suffix of a temporary file."""
    return [p for p in root.rglob("*") if p.is_file() and re.search(r"\.(rpm|deb|gz|xml)\d+$", p.name)]


# Compressors the repository tools use, by the name createrepo_c gives them.
COMPRESSORS = {"zstd": (["zstd", "-q", "-c"], ".zst"), "xz": (["xz", "-c"], ".xz"),
               "bz2": (["bzip2", "-c"], ".bz2")}


def recompress_yum(repo: Path, kind: str):
    """Recompresses every gzip'd metadata file that repomd.xml lists (but a
    type whose name says gzip, such as group_gz) with `kind`, the way a newer
    createrepo_c writes it: the file renamed after its new SHA-256, and its
    checksum, size and location re-listed; open-checksum and open-size stay."""
    command, suffix = COMPRESSORS[kind]
    repomd = Path(repo) / "repodata/repomd.xml"

    def one(m):
        block = m.group(0)
        href = re.search(r'<location href="([^"]+)"', block).group(1)
        if not href.endswith(".gz") or m.group(1).endswith("_gz"):
            return block
        plain = gzip.decompress((Path(repo) / href).read_bytes())
        packed = subprocess.run(command, input=plain, capture_output=True, check=True).stdout
        digest = _sha256(packed)
        new = f"repodata/{digest}-{href.rsplit('/', 1)[1].split('-', 1)[1][:-3]}{suffix}"
        (Path(repo) / new).write_bytes(packed)
        (Path(repo) / href).unlink()
        block = re.sub(r'(<checksum type="sha256">)[0-9a-f]+(</checksum>)',
                       rf"\g<1>{digest}\g<2>", block)
        block = block.replace(f'href="{href}"', f'href="{new}"')
        return re.sub(r"<size>\d+</size>", f"<size>{len(packed)}</size>", block)

    repomd.write_text(re.sub(r'<data type="([^"]+)">.*?</data>', one, repomd.read_text(),
                             flags=re.S))


def sign_yum(repo: Path, gnupghome: Path):
    """repomd.xml.asc (a detached signature) and repomd.xml.key (the public
    key) beside repomd.xml, made with a key generated in `gnupghome` once."""
    env = dict(os.environ, GNUPGHOME=str(gnupghome))
    if not (Path(gnupghome) / "pubring.kbx").exists():
        Path(gnupghome).mkdir(parents=True, exist_ok=True, mode=0o700)
        spec = ("%no-protection\nKey-Type: RSA\nKey-Length: 2048\nName-Real: Maker\n"
                "Name-Email: maker@example.org\nExpire-Date: 0\n%commit\n")
        subprocess.run(["gpg", "--batch", "--quiet", "--gen-key"], input=spec.encode(), env=env,
                       check=True, capture_output=True)
    repodata = Path(repo) / "repodata"
    subprocess.run(["gpg", "--batch", "--yes", "--armor", "--detach-sign", "-o",
                    str(repodata / "repomd.xml.asc"), str(repodata / "repomd.xml")], env=env,
                   check=True, capture_output=True)
    key = subprocess.run(["gpg", "--batch", "--armor", "--export", "maker@example.org"], env=env,
                         check=True, capture_output=True).stdout
    (repodata / "repomd.xml.key").write_bytes(key)
