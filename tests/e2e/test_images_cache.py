"""The image cache between runs and between images, from the order's registry
(token auth, behind its front) into the htpasswd registry (behind a second
front): one name and tag in two namespaces are two images; removal after
upload keeps what other cached manifests still name; a cached blob damaged on
disk is fetched again instead of failing every push; and the blobs of one
image travel side by side."""
import json
import re
import subprocess
import threading

import pytest

from support.cli import binary, eventually
from support.orders import v3_order
from support.registry import images
from support.registry.image_world import (ALL_V2, APPS, PLATFORM8, _docker_unit,  # noqa: F401
                                          base_layer, fresh_prefix, image_world,
                                          image_world_module)
from support.registry.run import CACHE, file_name, misnamed_blobs

TWIN1 = f"twin1/stable-2024.03-{PLATFORM8}-docker"
TWIN2 = f"twin2/stable-2024.03-{PLATFORM8}-docker"
TWIN_TAG = "1.0.0-1.1"


def summary_lines(err):
    return [line[line.index("Summary: "):] for line in err.splitlines() if "Summary: " in line]


@pytest.fixture
def twins(image_world):
    """An Orvane 4 order whose units name img-a:1.0.0-1.1 in two namespaces,
    two different images at the source."""
    world = image_world
    pushed = {}
    for namespace, content in ((TWIN1, b"twin one\n"), (TWIN2, b"twin two\n")):
        ref = f"{namespace}/img-a:{TWIN_TAG}"
        if ref not in world.images:
            world.images[ref] = world.push_image(f"{namespace}/img-a", [TWIN_TAG],
                                                 [base_layer(), images.layer_tar({"a": content})])
        pushed[namespace] = world.images[ref]
    units = [_docker_unit(TWIN2, "img-a", TWIN_TAG), _docker_unit(TWIN1, "img-a", TWIN_TAG)]
    v3_order(world.server.docroot / "twins",
             [{"name": "stable", "version": "2024.03", "releases": {"2024.03.1": units}}],
             registry=world.registry_record)
    assert pushed[TWIN1].digest != pushed[TWIN2].digest
    return pushed


def test_one_name_and_tag_in_two_namespaces_are_two_images(ds, image_world, tmp_path, twins):
    world, prefix = image_world, fresh_prefix()
    r = world.run(ds, "mirror registry", tmp_path / "mirror", "--no-progress", order="twins",
                  dest=prefix)
    assert r.code == 0, r.err
    assert world.dest_content(prefix) == {
        f"{prefix}/{ns}/img-a:{TWIN_TAG}": twins[ns].digest for ns in (TWIN1, TWIN2)}
    assert summary_lines(r.err)[0] == "Summary: 2 images: 2 mirrored, 0 unchanged, 0 failed"

    listed = world.run(ds, "list target docker repos", tmp_path / "mirror", "--destination",
                       f"{world.dest.address}/{prefix}", order="twins", key=False)
    assert listed.code == 0, listed.err
    assert listed.out.splitlines() == [f"{world.dest.address}/{prefix}/{ns}/img-a"
                                       for ns in (TWIN1, TWIN2)]


def test_flattened_twins_mirror_the_first_and_skip_the_other_with_a_warning(ds, image_world,
                                                                            tmp_path, twins):
    world, prefix = image_world, fresh_prefix()
    r = world.run(ds, "mirror registry", tmp_path / "mirror", "--no-progress", "--flatten",
                  order="twins", dest=prefix)
    assert r.code == 0, r.err
    assert world.dest_content(prefix) == {f"{prefix}/img-a:{TWIN_TAG}": twins[TWIN1].digest}
    first, other = (f"{world.source_host}/{ns}/img-a:{TWIN_TAG}" for ns in (TWIN1, TWIN2))
    target = f"{world.dest_front.address}/{prefix}/img-a:{TWIN_TAG}"
    assert f"skipping {other}: it would land on {target} like {first}, which is mirrored" in r.err
    assert summary_lines(r.err)[0] == \
        "Summary: 2 images: 1 mirrored, 0 unchanged, 0 failed, 1 skipped"
    assert world.front.requests(path=f"^/v2/{TWIN2}/") == []


def cached_blob_names(out):
    return {p.name for p in (out / CACHE / "blobs").iterdir()}


def test_remove_after_upload_keeps_the_blobs_of_the_other_cached_tags(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    assert world.run(ds, "mirror registry", out, "--no-progress").code == 0  # every tag cached
    newest = f"{APPS}/web:1.10.0-1.1"

    pushed = world.run(ds, "mirror registry image web", out, "--no-progress",
                       "--remove-after-upload", dest=prefix)
    assert pushed.code == 0, pushed.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, [newest])
    assert not (out / CACHE / APPS / "web" / "manifests" / "2" / "1.10.0-1.1").exists()
    # web:latest is the same image under another tag: all its blobs stay.
    remaining = [ref for ref in ALL_V2 if ref != newest]
    for ref in remaining:
        assert {file_name(d) for d in world.image(ref).blobs} <= cached_blob_names(out), ref

    verified = ds.run("verify", "registry", "--path", str(out), "--no-progress", env=world.env)
    assert verified.code == 0, verified.err
    reported = dict(re.findall(r"Image manifest (\S+): (verified|failed)", verified.err))
    assert reported and set(reported.values()) == {"verified"}, verified.err

    again = fresh_prefix()
    push_only = world.run(ds, "mirror registry", out, "--no-progress", "--push-only", dest=again)
    assert push_only.code == 0, push_only.err
    assert world.dest_content(again) == world.expected_dest(again, remaining)


def flip_first_byte(path):
    data = bytearray(path.read_bytes())
    data[0] ^= 0xFF
    path.write_bytes(bytes(data))


def cut_last_bytes(path):
    path.write_bytes(path.read_bytes()[:-10])


@pytest.mark.parametrize("damage", [flip_first_byte, cut_last_bytes])
def test_a_damaged_cached_blob_is_fetched_again_once_and_the_push_succeeds(ds, image_world,
                                                                           tmp_path, damage):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    ref = f"{APPS}/db:2.1.0-1.1"
    assert world.run(ds, "mirror registry image db", out, "--no-progress").code == 0
    own = world.image(ref).blobs[1]
    damage(out / CACHE / "blobs" / file_name(own))
    world.reset()

    r = world.run(ds, "mirror registry image db", out, "--no-progress", "--retries", "0",
                  dest=prefix)
    assert r.code == 0, r.err
    assert f"does not match its digest {own}: removed from the cache; fetching {own} again" in r.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, [ref])
    assert world.dest_missing_blobs(prefix) == {}
    fetched = [q for q in world.front.requests("GET", f"/blobs/{own}$") if q.status == 200]
    assert len(fetched) == 1
    assert misnamed_blobs(out) == []


def test_push_only_removes_a_damaged_blob_and_the_next_run_heals_it(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    ref = f"{APPS}/db:2.1.0-1.1"
    assert world.run(ds, "mirror registry image db", out, "--no-progress").code == 0
    own = world.image(ref).blobs[1]
    blob = out / CACHE / "blobs" / file_name(own)
    flip_first_byte(blob)

    failed = world.run(ds, "mirror registry image db", out, "--no-progress", "--push-only",
                       dest=prefix)
    assert failed.code == 255
    assert f"cached blob {blob} does not match its digest {own}: removed from the cache" in \
        failed.err
    assert not blob.exists()
    assert world.dest_content(prefix) == {}

    healed = world.run(ds, "mirror registry image db", out, "--no-progress", dest=prefix)
    assert healed.code == 0, healed.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, [ref])


# --- the blobs of one image side by side


@pytest.mark.parametrize("direction", ["pull", "push"])
def test_the_blobs_of_one_image_travel_side_by_side(ds, image_world, tmp_path, direction):
    """While the first blob transfer of web:1.10.0-1.1 is held at a front, the
    others of the image go out: the run has this one image, so it is the
    image's own transfers that overlap, not those of several images."""
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    web = world.image(f"{APPS}/web:1.10.0-1.1")
    release = threading.Event()
    if direction == "pull":
        front = world.front
        front.fault("hold", "GET", f"/blobs/{web.blobs[0]}$", skip=0, until=release)
        others = lambda: {d for d in web.blobs[1:]  # noqa: E731
                          if front.requests("GET", f"/blobs/{d}$")}
        words, dest = "mirror registry image web", None
    else:
        assert world.run(ds, "mirror registry image web", out, "--no-progress").code == 0
        world.reset()
        front = world.dest_front
        front.fault("hold", "PUT", "/blobs/uploads/", until=release)
        others = lambda: {q.query for q in front.requests("PUT", "/blobs/uploads/")}  # noqa: E731
        words, dest = "mirror registry image web", prefix
    proc = subprocess.Popen([binary(), *world.args(words, out, "--no-progress", "--workers", "4",
                                                   dest=dest)],
                            env={**ds.env, **world.env}, cwd=ds.home, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        overlapped = eventually(lambda: len(others()) >= 2)
    finally:
        release.set()
        _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert overlapped, "no other blob of the image went out while the first was held"
    if dest is not None:
        assert world.dest_content(prefix) == world.expected_dest(prefix, [f"{APPS}/web:1.10.0-1.1"])
        assert world.dest_missing_blobs(prefix) == {}
    else:
        assert misnamed_blobs(out) == []
