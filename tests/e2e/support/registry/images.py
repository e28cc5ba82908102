"""Test images as OCI image layouts, pushed to a registry with skopeo.

A layer is a gzip'd tar of a few small files (or of one large random file for
the benchmark); the configuration is a minimal image configuration. Images
built from the same layer content share that layer's blob, since the tar and
the gzip stream carry no time stamps."""
import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
from dataclasses import dataclass, field
from pathlib import Path

OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"
OCI_LAYER_TAR = "application/vnd.oci.image.layer.v1.tar"
DOCKER_MANIFEST = "application/vnd.docker.distribution.manifest.v2+json"


def sha256(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


def file_sha256(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return "sha256:" + h.hexdigest()


def random_layer_file(path: Path, size: int) -> Path:
    """An uncompressed tar holding one file of `size` random bytes, written in pieces."""
    with tarfile.open(path, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo("random.bin")
        info.size = size
        info.mode = 0o644
        tar.addfile(info, _RandomReader(size))
    return path


class _RandomReader(io.RawIOBase):
    def __init__(self, size):
        self.left = size

    def readinto(self, buf):
        n = min(len(buf), self.left)
        buf[:n] = os.urandom(n)
        self.left -= n
        return n

    def readable(self):
        return True


def layer_tar(files: dict) -> bytes:
    """A gzip'd tar of name -> content, reproducible byte for byte."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, content in sorted(files.items()):
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(content))
    return gzip.compress(raw.getvalue(), mtime=0)


@dataclass
class Layout:
    """One OCI image layout directory holding one image under several tags."""
    root: Path
    manifest: bytes = b""
    blobs: list = field(default_factory=list)  # digests, layers first, the configuration last

    @property
    def digest(self) -> str:
        return sha256(self.manifest)

    def _blob_path(self, digest: str) -> Path:
        return self.root / "blobs" / "sha256" / digest.split(":", 1)[1]

    def add_blob(self, data: bytes) -> dict:
        digest = sha256(data)
        path = self._blob_path(digest)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return {"digest": digest, "size": len(data)}

    def add_blob_file(self, src: Path) -> dict:
        """Moves a large file into the layout under its digest, without reading it into memory."""
        digest = file_sha256(src)
        path = self._blob_path(digest)
        path.parent.mkdir(parents=True, exist_ok=True)
        size = src.stat().st_size
        os.replace(src, path)
        return {"digest": digest, "size": size}


def build_layout(root: Path, layers, tags, arch="amd64"):
    """Writes an OCI layout of one image whose layers are `layers` (each the
    bytes of a gzip'd tar, or the Path of an uncompressed tar file that is moved
    in) under every tag of `tags`."""
    layout = Layout(Path(root))
    descs = []
    for layer in layers:
        if isinstance(layer, Path):
            descs.append(dict(mediaType=OCI_LAYER_TAR, **layout.add_blob_file(layer)))
        else:
            descs.append(dict(mediaType=OCI_LAYER, **layout.add_blob(layer)))
    diff_ids = [d["digest"] for d in descs]  # not the uncompressed digests; nothing here unpacks
    config = json.dumps({"architecture": arch, "os": "linux",
                         "config": {"Env": ["PATH=/usr/bin:/bin"]},
                         "rootfs": {"type": "layers", "diff_ids": diff_ids}},
                        separators=(",", ":")).encode()
    config_desc = dict(mediaType=OCI_CONFIG, **layout.add_blob(config))
    layout.manifest = json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                                  "config": config_desc, "layers": descs},
                                 separators=(",", ":")).encode()
    layout.blobs = [d["digest"] for d in descs] + [config_desc["digest"]]
    manifest_desc = dict(mediaType=OCI_MANIFEST, **layout.add_blob(layout.manifest))
    index = {"schemaVersion": 2, "mediaType": OCI_INDEX,
             "manifests": [dict(manifest_desc, annotations={"org.opencontainers.image.ref.name": t})
                           for t in tags]}
    (layout.root / "index.json").write_text(json.dumps(index))
    (layout.root / "oci-layout").write_text('{"imageLayoutVersion":"1.0.0"}')
    return layout


def skopeo_copy(layout: Layout, tag: str, dest: str, cert_dir: Path, creds: str, policy: Path,
                fmt=None):
    """Copies `layout`:`tag` to docker://`dest`. `fmt` "v2s2" converts the manifest
    to the Docker schema 2 form on the way (the stored digest then differs from the layout's)."""
    cmd = ["skopeo", "--policy", str(policy), "copy", "--quiet", "--dest-cert-dir", str(cert_dir),
           "--dest-creds", creds, "--preserve-digests" if fmt is None else "--format=" + fmt,
           f"oci:{layout.root}:{tag}", f"docker://{dest}"]
    subprocess.run(cmd, check=True, capture_output=True, text=True)


def write_policy(path: Path) -> Path:
    """A signature policy that accepts every image, so that no system file is needed."""
    path.write_text(json.dumps({"default": [{"type": "insecureAcceptAnything"}]}))
    return path
