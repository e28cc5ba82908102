"""The registries of the image tests, started together on 127.0.0.1:

  source  docker-registry with bearer tokens of `token` (the maker's registry)
  front   the fault-injecting proxy before `source`, which the tests pull through
  dest    docker-registry with htpasswd basic auth (the customer's registry)
  dest_front  on demand, a second front before `dest`, which the tests push through

and their seeding: images as OCI layouts pushed with skopeo, signatures pushed
through the distribution API and listed by the front's referrers answer."""
import json
import os
import secrets
import shutil
from dataclasses import dataclass
from pathlib import Path

from . import images, signatures
from .api import Api
from .distribution import basic_registry, token_registry
from .front import Front
from .procs import client_context, ensure_certs
from .token_server import TokenServer

SERVICE = "depotsync-test-registry"
ISSUER = "depotsync-test-issuer"


def test_certs(workdir: Path) -> dict:
    """The test CA and its server certificate for 127.0.0.1 (shared with nginx)."""
    cache = Path(os.environ.get("DS_BINARY_DIR", str(workdir))) / "test-fixtures" / "mtls-certs"
    return ensure_certs(str(cache))


@dataclass
class Image:
    repo: str            # namespace/name
    tag: str
    digest: str          # of the manifest as the registry stores it
    manifest: bytes
    blobs: list          # layer digests in manifest order, then the configuration


class Stack:
    def __init__(self, workdir: Path, front=True, dest=True, dest_front=False):
        self.workdir = Path(workdir)
        self.certs = test_certs(self.workdir)
        self.cert_dir = self.workdir / "skopeo-certs"
        self.cert_dir.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.certs["ca"], self.cert_dir / "ca.crt")
        self.policy = images.write_policy(self.workdir / "policy.json")
        self.tls = client_context(self.certs)
        self.source_user = ("reader", "src-" + secrets.token_hex(12))
        self.dest_user = ("writer", "dst-" + secrets.token_hex(12))
        self.token = TokenServer(self.certs, self.workdir, dict([self.source_user]), SERVICE, ISSUER)
        self._running = [self.token]
        self.source = self._start(token_registry, self.workdir / "source", self.certs, self.token)
        self.front = self._start(Front, self.certs, self.source.address) if front else None
        self.dest = self._start(basic_registry, self.workdir / "dest", self.certs,
                                dict([self.dest_user])) if dest else None
        self.dest_front = self._start(Front, self.certs, self.dest.address) \
            if dest and dest_front else None
        self.source_api = Api(self.source.address, self.tls, *self.source_user)
        self.dest_api = Api(self.dest.address, self.tls, *self.dest_user) if dest else None
        self.images = {}
        self.signatures = {}

    def _start(self, factory, *args):
        try:
            server = factory(*args)
        except BaseException:
            self.stop()
            raise
        self._running.append(server)
        return server

    def stop(self):
        while self._running:
            self._running.pop().stop()

    # --- seeding

    def push_image(self, repo: str, tags, layers, fmt=None) -> Image:
        """Builds an OCI layout of `layers` and copies it to the source under
        every tag; `fmt` "v2s2" stores it as a Docker schema 2 manifest."""
        layout = images.build_layout(self.workdir / "layouts" / f"{repo}_{tags[0]}".replace("/", "_"),
                                     layers, tags)
        for tag in tags:
            images.skopeo_copy(layout, tag, f"{self.source.address}/{repo}:{tag}", self.cert_dir,
                               ":".join(self.source_user), self.policy, fmt)
        media = images.DOCKER_MANIFEST if fmt == "v2s2" else images.OCI_MANIFEST
        stored = self.source_api.manifest(repo, tags[0], media)
        image = Image(repo, tags[0], images.sha256(stored), stored, self._blobs(stored))
        for tag in tags:
            self.images[f"{repo}:{tag}"] = image
        return image

    def push_manifest(self, repo: str, tag: str, manifest: bytes, media_type: str) -> Image:
        """Stores `manifest` byte for byte under `tag` (its blobs must be in `repo` already)."""
        self.source_api.push_manifest(repo, tag, manifest, media_type)
        image = Image(repo, tag, images.sha256(manifest), manifest, self._blobs(manifest))
        self.images[f"{repo}:{tag}"] = image
        return image

    @staticmethod
    def _blobs(manifest: bytes):
        doc = json.loads(manifest)
        return [layer["digest"] for layer in doc["layers"]] + [doc["config"]["digest"]]

    def sign(self, name: str, image: Image, key, claimed: Image = None, annotations=None):
        """Pushes a signature of `image` (claiming `claimed`'s digest when given)
        into the image's repository and keeps it under `name`."""
        target = claimed or image
        sig = signatures.signature_manifest(key, self.workdir / "payloads",
                                            f"{self.source.address}/{target.repo}:{target.tag}",
                                            target.digest, annotations)
        signatures.push_signature(self.source_api, image.repo, sig)
        self.signatures[name] = sig
        return sig

    def list_signatures(self, image: Image, names):
        """Makes the front list the named signatures as `image`'s referrers (none: 404)."""
        self.front.set_referrers(image.repo, image.digest,
                                 [self.signatures[n].descriptor for n in names])

    def location(self, image: Image, via_front=True, tag=None) -> str:
        host = self.front.address if via_front else self.source.address
        return f"{host}/{image.repo}:{tag or image.tag}"
