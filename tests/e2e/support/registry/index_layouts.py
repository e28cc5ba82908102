"""Multi-platform images as OCI image layouts, as today's build tools push them,
copied to a registry with `skopeo copy --all --preserve-digests`:

  an OCI image index of one image manifest per platform, each followed by its
  attestation manifest (platform unknown/unknown, annotated
  vnd.docker.reference.type "attestation-manifest" and the digest it describes,
  in-toto layers: an SPDX document and a provenance statement), as BuildKit
  pushes it; or (copied with --format v2s2) a Docker manifest list of Docker
  schema 2 images; or an index of indexes (its inner index copied under the
  tag TAG-inner, the outer one stored through the registry API).

Run as a script it writes a layout below a directory, for manual runs:
  index_layouts.py DIR [--docker]"""
import itertools
import json
import os
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

if __name__ == "__main__" and __package__ is None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
    __package__ = "support.registry"

from . import images  # noqa: E402

DOCKER_LIST = "application/vnd.docker.distribution.manifest.list.v2+json"
DOCKER_CONFIG = "application/vnd.docker.container.image.v1+json"
DOCKER_LAYER = "application/vnd.docker.image.rootfs.diff.tar.gzip"
IN_TOTO = "application/vnd.in-toto+json"
PLATFORMS = (("linux", "amd64", ""), ("linux", "arm64", "v8"))
_links = itertools.count()


def compact(doc) -> bytes:
    return json.dumps(doc, separators=(",", ":")).encode()


@dataclass
class IndexLayout:
    """One layout holding one index under one tag."""
    root: Path
    tag: str
    index: bytes = b""
    media_type: str = images.OCI_INDEX
    children: dict = field(default_factory=dict)  # digest -> manifest bytes, nested ones too
    blobs: dict = field(default_factory=dict)     # child digest -> its blob digests
    platforms: dict = field(default_factory=dict)  # "os/arch[/variant]" -> image digest
    attestations: dict = field(default_factory=dict)  # image digest -> its attestation's digest

    @property
    def digest(self) -> str:
        return images.sha256(self.index)

    def copy_to(self, dest: str, cert_dir: Path, creds: str, policy: Path, tag=None):
        """`skopeo copy --all` of the layout's tag (or `tag`) to docker://`dest`, digests kept."""
        subprocess.run(["skopeo", "--policy", str(policy), "copy", "--quiet", "--all",
                        "--preserve-digests", "--dest-cert-dir", str(cert_dir), "--dest-creds",
                        creds, f"oci:{self.root}:{tag or self.tag}", f"docker://{dest}"],
                       check=True, capture_output=True, text=True)


def _image(layout: images.Layout, out: IndexLayout, platform, own: bytes, base: bytes,
           docker: bool) -> dict:
    os_, arch, variant = platform
    layer_type = DOCKER_LAYER if docker else images.OCI_LAYER
    layers = []
    for data in (base, own):
        if isinstance(data, Path):
            # An uncompressed tar file; the layout takes over a link of it, so a
            # base shared by several images is written once.
            link = data.with_name(data.name + f".{next(_links)}")
            os.link(data, link)
            layers.append(dict(mediaType=images.OCI_LAYER_TAR, **layout.add_blob_file(link)))
        else:
            layers.append(dict(mediaType=layer_type, **layout.add_blob(data)))
    config = {"architecture": arch, "os": os_, "config": {"Env": ["PATH=/usr/bin:/bin"]},
              "rootfs": {"type": "layers", "diff_ids": [d["digest"] for d in layers]}}
    if variant:
        config["variant"] = variant
    config_desc = dict(mediaType=DOCKER_CONFIG if docker else images.OCI_CONFIG,
                       **layout.add_blob(compact(config)))
    media = images.DOCKER_MANIFEST if docker else images.OCI_MANIFEST
    manifest = compact({"schemaVersion": 2, "mediaType": media, "config": config_desc,
                        "layers": layers})
    desc = dict(mediaType=media, **layout.add_blob(manifest))
    out.children[desc["digest"]] = manifest
    out.blobs[desc["digest"]] = [d["digest"] for d in layers] + [config_desc["digest"]]
    desc["platform"] = {"architecture": arch, "os": os_, **({"variant": variant} if variant else {})}
    out.platforms["/".join(p for p in platform if p)] = desc["digest"]
    return desc


def _attestation(layout: images.Layout, out: IndexLayout, image: dict) -> dict:
    statements = []
    for kind, body in (("https://spdx.dev/Document", {"spdxVersion": "SPDX-2.3"}),
                       ("https://slsa.dev/provenance/v0.2", {"builder": {"id": "test"}})):
        statement = compact({"_type": "https://in-toto.io/Statement/v0.1", "predicateType": kind,
                             "subject": [{"name": "_", "digest": {
                                 "sha256": image["digest"].split(":", 1)[1]}}],
                             "predicate": body})
        statements.append(dict(mediaType=IN_TOTO, **layout.add_blob(statement),
                               annotations={"in-toto.io/predicate-type": kind}))
    config = compact({"architecture": "unknown", "os": "unknown", "config": {},
                      "rootfs": {"type": "layers",
                                 "diff_ids": [s["digest"] for s in statements]}})
    config_desc = dict(mediaType=images.OCI_CONFIG, **layout.add_blob(config))
    manifest = compact({"schemaVersion": 2, "mediaType": images.OCI_MANIFEST,
                        "config": config_desc, "layers": statements})
    desc = dict(mediaType=images.OCI_MANIFEST, **layout.add_blob(manifest))
    out.children[desc["digest"]] = manifest
    out.blobs[desc["digest"]] = [s["digest"] for s in statements] + [config_desc["digest"]]
    out.attestations[image["digest"]] = desc["digest"]
    desc["platform"] = {"architecture": "unknown", "os": "unknown"}
    desc["annotations"] = {"vnd.docker.reference.digest": image["digest"],
                           "vnd.docker.reference.type": "attestation-manifest"}
    return desc


def build_index_layout(root: Path, tag: str, name: bytes, base, docker=False,
                       attest=True, nested=False, platforms=PLATFORMS,
                       own_layers=None) -> IndexLayout:
    """An index (a Docker manifest list with `docker`) of one image per platform
    on the shared `base` layer (bytes of a gzip'd tar, or the Path of a tar file)
    and a layer of its own made of `name` (or `own_layers[platform]`, likewise),
    each with its attestation unless `docker` or not `attest`; with `nested` the
    tag holds an index whose one entry is that index."""
    layout = images.Layout(Path(root))
    out = IndexLayout(Path(root), tag, media_type=DOCKER_LIST if docker else images.OCI_INDEX)
    entries = []
    for platform in platforms:
        own = (own_layers or {}).get(platform) or \
            images.layer_tar({"app": name + b" " + "/".join(platform).encode() + b"\n"})
        image = _image(layout, out, platform, own, base, docker)
        entries.append(image)
        if attest and not docker:
            entries.append(_attestation(layout, out, image))
    index = compact({"schemaVersion": 2, "mediaType": out.media_type, "manifests": entries,
                     **({} if docker else {"annotations": {
                         "org.opencontainers.image.created": "2026-01-01T00:00:00Z"}})})
    refs = []
    if nested:
        inner = dict(mediaType=images.OCI_INDEX, **layout.add_blob(index))
        # skopeo copies no index of indexes: the inner one is copied under a tag
        # of its own and the outer one stored through the registry API.
        refs.append(dict(inner, annotations={"org.opencontainers.image.ref.name": tag + "-inner"}))
        out.children[inner["digest"]] = index
        out.blobs[inner["digest"]] = []
        index = compact({"schemaVersion": 2, "mediaType": images.OCI_INDEX, "manifests": [inner]})
    out.index = index
    top = dict(mediaType=out.media_type if not nested else images.OCI_INDEX,
               **layout.add_blob(index))
    top["annotations"] = {"org.opencontainers.image.ref.name": tag}
    (layout.root / "index.json").write_text(json.dumps({
        "schemaVersion": 2, "mediaType": images.OCI_INDEX, "manifests": [top] + refs}))
    (layout.root / "oci-layout").write_text('{"imageLayoutVersion":"1.0.0"}')
    return out


if __name__ == "__main__":
    target = Path(sys.argv[1])
    built = build_index_layout(target, "1.0", b"demo", images.layer_tar({"base": b"base\n"}),
                               docker="--docker" in sys.argv)
    print(f"{built.root}:{built.tag} {built.digest}")
