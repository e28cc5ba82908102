"""The seeded registries shared by the image tests: one module-scoped stack per
test file, with a front before the destination too.

  app1   ns/app:1.0 (also "latest"), OCI manifest, layers base + app-1
  app2   ns/app:2.0, OCI manifest, layers base + app-2 (shares base with app1)
  tool   ns/sub/tool:1.0, Docker schema 2 manifest, layers base + tool
  plain  ns/plain:1.0 and 1.1, no signatures
  bare   ns/app:bare, app1's OCI manifest without its optional top-level "mediaType"

Signatures of app1 in ns/app (listed as referrers only when a test says so,
`Stack.list_signatures`): "p256", "rsa", "ed25519" (good, one per key type),
"wrong" (made with a key the client is never given), "claim" (claims app2's
digest), "timestamp" (good, but carries an RFC 3161 timestamp annotation)."""
import base64
import json
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from . import images, signatures
from .stack import Image, Stack

GOOD = ("p256", "rsa", "ed25519")


@dataclass
class World:
    stack: Stack
    keys: dict = field(default_factory=dict)   # kind or "other" -> signatures.Key
    images: dict = field(default_factory=dict)  # short name -> Image

    def __getattr__(self, name):
        return getattr(self.stack, name)

    def image(self, name) -> Image:
        return self.images[name]

    def reset(self):
        """Every test starts with no faults, empty logs, long-lived tokens and no referrers."""
        self.stack.front.reset()
        self.stack.dest_front.reset()
        self.stack.token.reset()
        for image in self.images.values():
            self.stack.list_signatures(image, [])


def seed(stack: Stack, workdir: Path) -> World:
    world = World(stack)
    base = images.layer_tar({"etc/os-release": b"NAME=base\n" * 50})
    world.images["app1"] = stack.push_image("ns/app", ["1.0", "latest"],
                                            [base, images.layer_tar({"app": b"app 1\n"})])
    world.images["app2"] = stack.push_image("ns/app", ["2.0"],
                                            [base, images.layer_tar({"app": b"app 2\n"})])
    world.images["tool"] = stack.push_image("ns/sub/tool", ["1.0"],
                                            [base, images.layer_tar({"tool": b"tool\n"})], fmt="v2s2")
    world.images["plain"] = stack.push_image("ns/plain", ["1.0", "1.1"],
                                             [images.layer_tar({"plain": b"plain\n"})])
    bare = {k: v for k, v in json.loads(world.images["app1"].manifest).items() if k != "mediaType"}
    world.images["bare"] = stack.push_manifest("ns/app", "bare",
                                               json.dumps(bare, separators=(",", ":")).encode(),
                                               images.OCI_MANIFEST)
    for kind in ("p256", "rsa", "ed25519"):
        world.keys[kind] = signatures.make_key(workdir / "keys", kind)
    world.keys["other"] = signatures.make_key(workdir / "keys" / "other", "p256")
    app1, app2 = world.images["app1"], world.images["app2"]
    for kind in GOOD:
        stack.sign(kind, app1, world.keys[kind])
    stack.sign("wrong", app1, world.keys["other"])
    stack.sign("claim", app1, world.keys["p256"], claimed=app2)
    stamp = base64.b64encode(b'{"SignedRFC3161Timestamp":"MIIB"}').decode()
    stack.sign("timestamp", app1, world.keys["p256"],
               annotations={signatures.TIMESTAMP_ANNOTATION: stamp})
    return world


@pytest.fixture(scope="module")
def registry_world(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("registries")
    stack = Stack(workdir, dest_front=True)
    try:
        world = seed(stack, workdir)
    except BaseException:
        stack.stop()
        raise
    yield world
    stack.stop()


@pytest.fixture
def world(registry_world):
    registry_world.reset()
    return registry_world
