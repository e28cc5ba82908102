"""The container listings and checks that transfer no image: the entitled tags
of both order formats, the repositories a destination must hold, the image
total of the size listing, and `verify registry` over a pulled cache with one
blob truncated."""
import json
import os
import re

import pytest

from support.registry.image_world import (APPS, O4_EL8, O4_EL9, TOOLS,  # noqa: F401
                                          image_world, image_world_module)
from support.registry.run import CACHE, file_name

V2_TAGS = [f"{APPS}/db:2.0.0-1.1", f"{APPS}/db:2.1.0-1.1", f"{APPS}/db:latest",
           f"{APPS}/web:1.10.0-1.1", f"{APPS}/web:1.9.0-1.1", f"{APPS}/web:latest",
           f"{TOOLS}/cli:0.9.0-1.1", f"{TOOLS}/cli:1.0.0-1.1", f"{TOOLS}/cli:latest"]
V2_NEWEST = [f"{APPS}/db:2.1.0-1.1", f"{APPS}/web:1.10.0-1.1", f"{TOOLS}/cli:1.0.0-1.1"]
V3_EL8 = [f"{O4_EL8}/agent:3.0.0-1.1", f"{O4_EL8}/agent:3.1.0-1.1", f"{O4_EL8}/agent:latest"]
V3_EL9 = [f"{O4_EL9}/agent:3.1.0-1.1", f"{O4_EL9}/relay:1.0.0-1.1"]


@pytest.mark.parametrize("order, options, expected", [
    ("v2", [], V2_TAGS),
    ("v2", ["--latest"], V2_NEWEST),
    ("v3", [], V3_EL8 + V3_EL9),
    ("v3", ["--platform", "amd64-acme-linux-8"], V3_EL8),
    ("v3", ["--latest"], [f"{O4_EL8}/agent:3.1.0-1.1"] + V3_EL9),
])
def test_remote_docker_tags_are_exactly_the_entitled_references(ds, image_world, tmp_path, order,
                                                               options, expected):
    r = image_world.run(ds, "list remote docker tags", tmp_path / "mirror", *options, order=order,
                        key=False)
    assert r.code == 0, r.err
    assert r.out.splitlines() == [f"{image_world.source_host}/{ref}" for ref in expected]


@pytest.mark.parametrize("options, expected", [
    ([], [f"mirror/{TOOLS}/cli", f"mirror/{APPS}/db", f"mirror/{APPS}/web"]),
    (["--flatten"], ["mirror/cli", "mirror/db", "mirror/web"]),
])
def test_target_docker_repos_are_one_per_image_name(ds, image_world, tmp_path, options, expected):
    dest = image_world.dest.address
    r = image_world.run(ds, "list target docker repos", tmp_path / "mirror", "--destination",
                        f"{dest}/mirror", *options, key=False)
    assert r.code == 0, r.err
    assert r.out.splitlines() == [f"{dest}/{repo}" for repo in expected]


def byte_count(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    k = 1
    while k < 6 and n >= 1024 ** (k + 1):
        k += 1
    return f"{n / 1024 ** k:.1f} {'KMGTPE'[k - 1]}iB"


def test_size_listing_adds_the_total_of_the_entitled_images(ds, image_world, tmp_path):
    r = image_world.run(ds, "list remote repos size", tmp_path / "mirror", key=False)
    assert r.code == 0, r.err
    total = 0
    for ref in V2_TAGS:  # an image under two tags counts twice
        doc = json.loads(image_world.image(ref).manifest)
        total += doc["config"]["size"] + sum(layer["size"] for layer in doc["layers"])
    assert f"Total Size of Container Images: {byte_count(total)}" in r.out.splitlines()


def cached_manifests(out):
    """Every manifest file of the cache but "latest", relative to `out`."""
    found = []
    for dirpath, _, files in os.walk(out / CACHE):
        if dirpath.endswith("/manifests/2"):
            rel = os.path.relpath(dirpath, out)
            found += [f"{rel}/{f}" for f in files if f != "latest"]
    return found


@pytest.mark.parametrize("truncated, failing", [
    # db 2.1.0-1.1's own layer; its "latest" tag is never verified
    (lambda w: w.image(f"{APPS}/db:2.1.0-1.1").blobs[1], [f"{APPS}/db/manifests/2/2.1.0-1.1"]),
    # the shared base layer: every image tag fails, the signature manifest holds
    (lambda w: w.image(f"{APPS}/db:2.1.0-1.1").blobs[0],
     [f"{ref.split(':')[0]}/manifests/2/{ref.split(':')[1]}"
      for ref in V2_TAGS if not ref.endswith(":latest")]),
])
def test_verify_registry_fails_exactly_the_manifests_that_name_a_broken_blob(
        ds, image_world, tmp_path, truncated, failing):
    out = tmp_path / "mirror"
    pulled = image_world.run(ds, "mirror registry", out, "--no-progress")
    assert pulled.code == 0, pulled.err
    blob = out / CACHE / "blobs" / file_name(truncated(image_world))
    blob.write_bytes(blob.read_bytes()[:-10])

    r = ds.run("verify", "registry", "--path", str(out), "--no-progress", env=image_world.env)
    assert r.code == 0, r.err
    assert r.out == ""
    reported = dict(re.findall(r"Image manifest (\S+): (verified|failed)", r.err))
    failed = {f"docker/v2/{m}" for m in failing}
    assert reported == {m: "failed" if m in failed else "verified" for m in cached_manifests(out)}
    assert len(reported) > len(failed)
