"""`mirror ccopy SOURCE DESTINATION` pushes a cached image: the destination
then serves the very manifest bytes of the source; blobs it has already are
only asked for; a lost upload (404 on the PUT) is started again up to five
times; an upload the registry stops reading fails as stalled and is sent again;
a relative upload location is followed; an upload location on another host
gets no credentials."""
import hashlib
import itertools
import json
import os
import re
import subprocess

import pytest

from support.registry.api import Api
from support.registry.front import Front
from support.registry.images import OCI_CONFIG, OCI_LAYER, OCI_MANIFEST
from support.registry.run import CACHE, ccopy, file_name
from support.registry.seed import registry_world, world  # noqa: F401  (pytest fixtures)

_repo_numbers = itertools.count()


def fresh_repo(prefix="copy"):
    """A repository name no earlier push used, so that no blob is there yet."""
    return f"mirror/{prefix}-{next(_repo_numbers)}"


def pulled(ds, world, cache, image):
    """The image pulled straight from the source (not through the front)."""
    r = ccopy(ds, world, cache, world.location(image, via_front=False))
    assert r.code == 0, r.err
    world.front.reset()
    world.token.reset()


def started_uploads(world, repo):
    """Upload starts the registry granted (a first POST may only fetch the write token)."""
    return [q for q in world.front.requests("POST", f"^/v2/{repo}/blobs/uploads/$") if q.status == 202]


def inspect_raw(world, address, reference, creds) -> bytes:
    out = subprocess.run(["skopeo", "--policy", str(world.policy), "inspect", "--raw",
                          "--cert-dir", str(world.cert_dir), "--creds", ":".join(creds),
                          f"docker://{address}/{reference}"], check=True, capture_output=True)
    return out.stdout


# OCI manifest, Docker schema 2 manifest, OCI manifest without its optional "mediaType"
@pytest.mark.parametrize("name", ["app1", "tool", "bare"])
def test_pushed_image_has_the_same_manifest_bytes(ds, world, tmp_path, name):
    image = world.image(name)
    pulled(ds, world, tmp_path, image)
    target = f"{fresh_repo()}:{image.tag}"
    # The source's host plays no part: the image is taken from the cache.
    r = ccopy(ds, world, tmp_path, f"elsewhere.invalid:1/{image.repo}:{image.tag}",
              f"{world.dest.address}/{target}", creds=world.dest_user)
    assert r.code == 0, r.err
    assert inspect_raw(world, world.dest.address, target, world.dest_user) == image.manifest


def test_push_of_present_blobs_sends_only_heads_and_the_manifest(ds, world, tmp_path):
    image = world.image("app2")
    pulled(ds, world, tmp_path, image)
    r = ccopy(ds, world, tmp_path, world.location(image), world.location(image))
    assert r.code == 0, r.err
    sent = [(q.method, q.path) for q in world.front.requests(path="^/v2/.")]
    heads = {(m, p) for m, p in sent if m == "HEAD"}
    assert heads == {("HEAD", f"/v2/{image.repo}/blobs/{d}") for d in image.blobs}
    assert {x for x in sent if x[0] != "HEAD"} == {("PUT", f"/v2/{image.repo}/manifests/{image.tag}")}


@pytest.mark.parametrize("lost, ok", [(1, True), (4, True), (5, False)])
def test_lost_uploads_are_started_again_up_to_five_times(ds, world, tmp_path, lost, ok):
    image = world.image("plain")
    pulled(ds, world, tmp_path, image)
    repo = fresh_repo("retry")
    world.front.fault("status", "PUT", f"^/v2/{repo}/blobs/uploads/", times=lost, status=404)
    r = ccopy(ds, world, tmp_path, world.location(image), f"{world.front.address}/{repo}:1.0")
    warnings = re.findall(r"retries remaining: (\d+)", r.err)
    starts = started_uploads(world, repo)
    if ok:
        assert r.code == 0, r.err
        assert warnings == [str(4 - i) for i in range(lost)]
        assert f"retrying blob upload of {world.front.address}/{repo}:1.0/" in r.err
        # The first blob took lost + 1 starts; the second one.
        assert len(starts) == lost + 2
        assert inspect_raw(world, world.source.address, f"{repo}:1.0", world.source_user) == image.manifest
    else:
        assert r.code == 255
        assert warnings == ["4", "3", "2", "1", "0"]
        assert "blob upload failed, max retries exceded" in r.err
        assert len(starts) == 5
        assert world.front.requests("PUT", f"^/v2/{repo}/manifests/") == []


def test_relative_upload_location_is_resolved(ds, world, tmp_path):
    image = world.image("app1")
    pulled(ds, world, tmp_path, image)
    repo = fresh_repo("relative")
    relative = world.front.fault("relative", "POST", f"^/v2/{repo}/blobs/uploads/$", times=None)
    r = ccopy(ds, world, tmp_path, world.location(image), f"{world.front.address}/{repo}:1.0")
    assert r.code == 0, r.err
    assert relative.hits > 0 and len(started_uploads(world, repo)) == len(image.blobs)
    assert inspect_raw(world, world.source.address, f"{repo}:1.0", world.source_user) == image.manifest


def storage_authorization(world, registry, repo):
    """What a storage host that authenticates by the URL sends on to `registry`
    for `repo`: the registry's own credentials, which the client never sends it."""
    if registry == "dest":
        return Api(world.dest.address, world.tls, *world.dest_user).basic
    token = world.token.issue(world.source_user[0], [f"repository:{repo}:pull,push"])["token"]
    return f"Bearer {token}"


@pytest.mark.parametrize("registry", ["dest", "source"])  # htpasswd, bearer tokens
def test_uploads_to_another_host_get_no_credentials(ds, world, tmp_path, registry):
    image = world.image("app1")
    pulled(ds, world, tmp_path, image)
    repo = fresh_repo("storage")
    front = world.dest_front if registry == "dest" else world.front
    creds = world.dest_user if registry == "dest" else world.source_user
    upstream = world.dest if registry == "dest" else world.source
    authorization = storage_authorization(world, registry, repo)
    storage = Front(world.certs, upstream.address, authorize=lambda method, path: authorization)
    try:
        front.fault("elsewhere", "POST", f"^/v2/{repo}/blobs/uploads/$", times=None,
                    host=storage.address)
        r = ccopy(ds, world, tmp_path, world.location(image), f"{front.address}/{repo}:1.0",
                  creds=creds)
        assert r.code == 0, r.err
        puts = storage.requests("PUT", f"^/v2/{repo}/blobs/uploads/")
        assert len(puts) == len(image.blobs)
        assert [q for q in storage.requests() if q.authorized] == []
    finally:
        storage.stop()
    # The registry itself still got the credentials for everything else.
    assert [q.path for q in front.requests("PUT") if q.status == 201] == [
        f"/v2/{repo}/manifests/1.0"]
    assert inspect_raw(world, upstream.address, f"{repo}:1.0", creds) == image.manifest


def cached_image(cache, repo, tag, layer_size):
    """An image written straight into the cache: one random layer of `layer_size`
    bytes and a small configuration; returns the layer's digest."""
    blobs = cache / CACHE / "blobs"
    blobs.mkdir(parents=True, exist_ok=True)
    descs = []
    for media_type, data in ((OCI_LAYER, os.urandom(layer_size)),
                             (OCI_CONFIG, b'{"architecture":"amd64","os":"linux"}')):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        (blobs / file_name(digest)).write_bytes(data)
        descs.append({"mediaType": media_type, "digest": digest, "size": len(data)})
    manifest = cache / CACHE / repo / "manifests" / "2" / tag
    manifest.parent.mkdir(parents=True)
    manifest.write_text(json.dumps({"schemaVersion": 2, "mediaType": OCI_MANIFEST,
                                    "config": descs[1], "layers": descs[:1]}))
    return descs[0]["digest"]


STALLS = {
    # The blob's PUT: the registry stops taking its body.
    "body": ("PUT", "Upload stalled: the server took no byte of the body for 2 seconds"),
    # The upload start: the registry never answers it.
    "start": ("POST", "Operation too slow"),
}


@pytest.mark.parametrize("retries, ok", [(1, True), (0, False)])
@pytest.mark.parametrize("stalled", sorted(STALLS))
def test_an_upload_the_registry_stalls_fails_and_is_tried_again(ds, world, tmp_path, stalled,
                                                                retries, ok):
    method, message = STALLS[stalled]
    # Far more than the socket buffers of both ends take while nobody reads.
    layer = cached_image(tmp_path, "big/layer", "1.0", 32 << 20)
    repo = fresh_repo("stall")
    world.front.fault("stall", method, f"^/v2/{repo}/blobs/uploads/", times=1)
    r = ccopy(ds, world, tmp_path, "elsewhere.invalid:1/big/layer:1.0",
              f"{world.front.address}/{repo}:1.0", timeout=90,
              options=("--stall-timeout", "2", "--retries", str(retries)))
    sent = world.front.requests(method, f"^/v2/{repo}/blobs/uploads/")
    if method == "PUT":
        sent = [q for q in sent if layer.split(":")[1] in q.query]
    # The first request stalled and was never answered; only a retry sent it again.
    assert [q.status for q in sent][:1] == [0] and [q.status for q in sent].count(0) == 1
    assert len(sent) == 1 if retries == 0 else len(sent) > 1, r.err
    if ok:
        assert r.code == 0, r.err
        pushed = inspect_raw(world, world.source.address, f"{repo}:1.0", world.source_user)
        assert json.loads(pushed)["layers"][0]["digest"] == layer
    else:
        assert r.code == 255
        assert message in r.err, r.err
