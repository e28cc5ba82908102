"""The world of the image-mirroring tests, one per test file: the registries of
stack.py (token-auth source behind its front, htpasswd destination behind a
second front), the delivery service (nginx with mutual TLS) serving orders
whose entitlements name the source front with its user and password, and the
images those orders name.

Source images, every one on the same base layer (namespace = the last segment
of the order's "docker" repository path, or the unit path of an Orvane 4 unit):

  APPS/web       1.9.0-1.1, 1.10.0-1.1 (also "latest", signed), dev
  APPS/db        2.0.0-1.1, 2.1.0-1.1 (also "latest")
  TOOLS/cli      0.9.0-1.1, 1.0.0-1.1 (also "latest")
  O4_EL8/agent   3.0.0-1.1, 3.1.0-1.1 (also "latest")

Orders below the document root:

  v2/  entitlements "2": the docker repositories APPS and TOOLS, an image list each
  v3/  entitlements "3": cadence stable-2024.03, release 2024.03.1, docker_tag
       units of two platforms (O4_EL8 and O4_EL9) and one yum unit

Tests push to a destination namespace of their own (`fresh_prefix`), so the
module's registries never need a restart."""
import itertools
import json
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from ..orders import MtlsServer, mirror_args, v2_image_order, v3_order
from . import images, signatures
from .stack import Image, Stack

PLATFORM8 = "amd64_acme_linux_8"
PLATFORM9 = "amd64_acme_linux_9"
APPS = f"apps-1.0-{PLATFORM8}-docker"
TOOLS = f"tools-1.0-{PLATFORM8}-docker"
O4_EL8 = f"o4/stable-2024.03-{PLATFORM8}-docker"
O4_EL9 = f"o4/stable-2024.03-{PLATFORM9}-docker"

# (namespace, name) -> [(tags, content of the image's own layer)]
SOURCE_IMAGES = {
    (APPS, "web"): [(["1.9.0-1.1"], b"web 1.9\n"), (["1.10.0-1.1", "latest"], b"web 1.10\n"),
                    (["dev"], b"web dev\n")],
    (APPS, "db"): [(["2.0.0-1.1"], b"db 2.0\n"), (["2.1.0-1.1", "latest"], b"db 2.1\n")],
    (TOOLS, "cli"): [(["0.9.0-1.1"], b"cli 0.9\n"), (["1.0.0-1.1", "latest"], b"cli 1.0\n")],
    (O4_EL8, "agent"): [(["3.0.0-1.1"], b"agent 3.0\n"), (["3.1.0-1.1", "latest"], b"agent 3.1\n")],
}
SIGNED = f"{APPS}/web:1.10.0-1.1"
V2_ORDER = {APPS: {"web": ["1.9.0-1.1", "1.10.0-1.1", "latest", "dev"],
                   "db": ["2.0.0-1.1", "2.1.0-1.1", "latest"]},
            TOOLS: {"cli": ["0.9.0-1.1", "1.0.0-1.1", "latest"]}}
# What the v2 order entitles to: every version tag and "latest", not "dev".
ALL_V2 = [f"{APPS}/web:1.9.0-1.1", f"{APPS}/web:1.10.0-1.1", f"{APPS}/web:latest",
          f"{APPS}/db:2.0.0-1.1", f"{APPS}/db:2.1.0-1.1", f"{APPS}/db:latest",
          f"{TOOLS}/cli:0.9.0-1.1", f"{TOOLS}/cli:1.0.0-1.1", f"{TOOLS}/cli:latest"]

_prefixes = itertools.count()


def fresh_prefix() -> str:
    """A destination namespace that no earlier run of the module pushed to."""
    return f"mirror{next(_prefixes)}"


def base_layer() -> bytes:
    return images.layer_tar({"etc/os-release": b"NAME=base\n" * 400})


def _docker_unit(namespace, name, tag, platform=PLATFORM8):
    return {"unitName": name, "unitPath": namespace, "unitTag": tag, "unitType": "docker_tag",
            "unitRef": f"r/x/stable-2024.03-{platform}-docker"}


V3_UNITS = [
    _docker_unit(O4_EL8, "agent", "3.0.0-1.1"),
    _docker_unit(O4_EL8, "agent", "3.1.0-1.1"),
    _docker_unit(O4_EL8, "agent", "3.1.0-1.1"),   # listed twice, counted once
    _docker_unit(O4_EL8, "agent", "latest"),
    _docker_unit(O4_EL8, "probe", "dev"),         # no version tag: never listed
    _docker_unit(O4_EL9, "agent", "3.1.0-1.1", PLATFORM9),
    _docker_unit(O4_EL9, "relay", "1.0.0-1.1", PLATFORM9),
    f"r/x/base-2024.03-{PLATFORM8}-yum",
]


@dataclass
class ImageWorld:
    stack: Stack
    server: MtlsServer
    key: signatures.Key
    images: dict  # "namespace/name:tag" -> stack.Image

    def __getattr__(self, name):
        return getattr(self.stack, name)

    @property
    def source_host(self) -> str:
        return self.stack.front.address

    @property
    def registry_record(self) -> dict:
        user, password = self.stack.source_user
        return {"location": self.source_host, "username": user, "password": password}

    def image(self, reference: str) -> Image:
        return self.images[reference]

    def reset(self):
        """No faults, empty logs, the signed image's signature listed."""
        for front in (self.stack.front, self.stack.dest_front):
            front.reset()
        self.stack.token.reset()
        self.stack.list_signatures(self.images[SIGNED], ["good"])

    # --- orders

    def v2_order(self, prefix: str, repos: dict):
        """An entitlements "2" order below `prefix` (see `v2_image_order`)."""
        v2_image_order(self.server.docroot / prefix, repos, self.registry_record,
                       {ref: image.digest for ref, image in self.images.items()})

    def v3_order(self, prefix: str):
        v3_order(self.server.docroot / prefix,
                 [{"name": "stable", "version": "2024.03", "releases": {"2024.03.1": V3_UNITS}}],
                 registry=self.registry_record)

    # --- running the program

    def remote(self, order: str, out: Path):
        return mirror_args(f"{self.server.url}/{order}", self.server.info, out)

    def destination(self, prefix: str) -> str:
        return f"https://{self.stack.dest_front.address}/{prefix}"

    @property
    def env(self) -> dict:
        return {"SSL_CERT_FILE": self.stack.certs["ca"]}

    def args(self, words: str, out: Path, *extra, order="v2", dest=None, dest_user=None,
             key=True):
        """`WORDS` against `order`, with `out` as mirror directory, the destination
        namespace `dest` (none: no destination) as `dest_user` (default: the
        registry's writer) and the signing key."""
        args = [*words.split(), *self.remote(order, out), *extra]
        if dest is not None:
            user, password = dest_user or self.stack.dest_user
            args += ["--destination", self.destination(dest), "--username", user,
                     "--password", password]
        if key:
            args += ["--container-signing-key", str(self.key.public)]
        return args

    def run(self, ds, words: str, out: Path, *extra, timeout=240, **options):
        return ds.run(*self.args(words, out, *extra, **options), env=self.env, timeout=timeout)

    # --- the destination, read directly (not through its front)

    def expected_dest(self, prefix: str, references, flatten=False) -> dict:
        """What `dest_content` holds once the source `references` arrived below `prefix`."""
        return {f"{prefix}/{ref.rsplit('/', 1)[-1] if flatten else ref}": self.images[ref].digest
                for ref in references}

    def dest_content(self, prefix: str) -> dict:
        """"repository:tag" -> manifest digest of everything below `prefix`, but
        the signatures carried along (the tags "sha256-<hex>[.sig]")."""
        api = self.stack.dest_api
        out = {}
        for repo in api.catalog():
            if not repo.startswith(prefix + "/"):
                continue
            for tag in api.tags(repo):
                if tag.startswith("sha256-"):
                    continue
                body = api.manifest(repo, tag, images.OCI_MANIFEST + ", " + images.DOCKER_MANIFEST)
                out[f"{repo}:{tag}"] = images.sha256(body)
        return out

    def dest_missing_blobs(self, prefix: str) -> dict:
        """"repository:tag" -> blobs its manifest names that the destination lacks."""
        api = self.stack.dest_api
        missing = {}
        for reference in self.dest_content(prefix):
            repo, tag = reference.rsplit(":", 1)
            doc = json.loads(api.manifest(repo, tag, images.OCI_MANIFEST))
            digests = [d["digest"] for d in doc["layers"]] + [doc["config"]["digest"]]
            gone = [d for d in digests if not api.has_blob(repo, d)]
            if gone:
                missing[reference] = gone
        return missing

    def inspect_digest(self, reference: str) -> str:
        """The destination's digest of `reference` as skopeo sees it."""
        user, password = self.stack.dest_user
        out = subprocess.run(["skopeo", "--policy", str(self.stack.policy), "inspect",
                              "--format", "{{.Digest}}", "--cert-dir", str(self.stack.cert_dir),
                              "--creds", f"{user}:{password}",
                              f"docker://{self.stack.dest.address}/{reference}"],
                             check=True, capture_output=True, text=True)
        return out.stdout.strip()


def seed(stack: Stack, server: MtlsServer, workdir: Path) -> ImageWorld:
    base = base_layer()
    seeded = {}
    for (namespace, name), versions in SOURCE_IMAGES.items():
        for tags, own in versions:
            image = stack.push_image(f"{namespace}/{name}", tags,
                                     [base, images.layer_tar({name: own})])
            seeded.update({f"{namespace}/{name}:{tag}": image for tag in tags})
    key = signatures.make_key(workdir / "keys", "p256")
    world = ImageWorld(stack, server, key, seeded)
    stack.sign("good", seeded[SIGNED], key)
    stack.sign("wrong", seeded[SIGNED], signatures.make_key(workdir / "keys" / "other", "p256"))
    world.v2_order("v2", V2_ORDER)
    world.v3_order("v3")
    return world


@pytest.fixture(scope="module")
def image_world_module(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("images")
    server = MtlsServer(tmp_path_factory.mktemp("nginx"))
    try:
        stack = Stack(workdir, dest_front=True)
    except BaseException:
        server.stop()
        raise
    try:
        world = seed(stack, server, workdir)
    except BaseException:
        stack.stop()
        server.stop()
        raise
    yield world
    stack.stop()
    server.stop()


@pytest.fixture
def image_world(image_world_module):
    image_world_module.reset()
    return image_world_module
