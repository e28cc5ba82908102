"""Signatures found where registries keep them and carried to the destination.

Debian's docker-registry has no referrers API (it answers 404), so the
signatures of an image are found under the tags that stand in for it: the
signing tool's "sha256-<hex>.sig" and the referrers index "sha256-<hex>"; the
test front answers the referrers API for the API path. With a key, an image
without a signature that holds warns and counts in the summary, or fails with
--require-signature; a format the verifier does not know is reported, never
taken as verified; signatures added (or replaced) at the source are seen by
the next run. Mirrored images arrive with their signatures: through the
referrers API where the destination has one, else under the same tags. A
token-auth destination mounts a blob two repositories share instead of
uploading it twice."""
import itertools
import json
import secrets
from urllib.parse import parse_qs

import pytest

from support.registry import images, signatures
from support.registry.distribution import token_registry
from support.registry.front import Front
from support.registry.image_world import (APPS, base_layer, fresh_prefix, image_world,  # noqa: F401
                                          image_world_module)
from support.registry.run import CACHE, ccopy, file_name
from support.registry.signatures import tag_name

NS = "signed-1.0-amd64_acme_linux_8-docker"
TAG = "1.0.0-1.1"
BUNDLE = "application/vnd.dev.sigstore.bundle.v0.3+json"
_numbers = itertools.count()


def fresh_image(world):
    """A new image in a repository of its own at the source, and an order naming only it."""
    n = next(_numbers)
    name = f"img{n}"
    image = world.push_image(f"{NS}/{name}", [TAG],
                             [base_layer(), images.layer_tar({name: f"own {n}\n".encode()})])
    order = f"signed{n}"
    world.v2_order(order, {NS: {name: [TAG]}})
    return image, name, order


def reference(world, image):
    return f"{world.source.address}/{image.repo}:{image.tag}"


def sign_tag(world, image, keys):
    """The signing tool's way: one manifest under "sha256-<hex>.sig", a layer per key."""
    sig = signatures.tag_signature(keys, world.workdir / "payloads", reference(world, image),
                                   image.digest)
    api = world.source_api
    api.push_blob(image.repo, images.sha256(b"{}"), b"{}")
    api.push_blob(image.repo, images.sha256(sig.payload), sig.payload)
    api.push_manifest(image.repo, tag_name(image.digest) + ".sig", sig.manifest, images.OCI_MANIFEST)
    return sig


def referrer(world, image, key, artifact_type=None):
    """A signature manifest with the image as its subject, stored by digest."""
    sig = signatures.signature_manifest(key, world.workdir / "payloads", reference(world, image),
                                        image.digest)
    subject = {"mediaType": images.OCI_MANIFEST, "digest": image.digest, "size": len(image.manifest)}
    sig = signatures.with_subject(sig, subject, artifact_type)
    signatures.push_signature(world.source_api, image.repo, sig)
    return sig


def list_in_tag(world, image, sigs):
    """The referrers index under "sha256-<hex>", as a registry without the API keeps it."""
    index = {"schemaVersion": 2, "mediaType": images.OCI_INDEX,
             "manifests": [s.descriptor for s in sigs]}
    world.source_api.push_manifest(image.repo, tag_name(image.digest),
                                   json.dumps(index).encode(), images.OCI_INDEX)


def other_key(world):
    if not hasattr(other_key, "key"):
        other_key.key = signatures.make_key(world.workdir / "keys" / "sig-other", "p256")
    return other_key.key


def status(api, method, path, scope):
    resp, _ = api.request(method, path, scope)
    return resp.status


# --- found where they are


@pytest.mark.parametrize("how, ok", [
    ("sig tag", True),
    ("sig tag, other key first", True),   # one signature of the tag that holds is enough
    ("sig tag, other key only", False),
    ("referrers tag", True),
    ("referrers tag, other key", False),
    ("none", True),                       # warned, not failed
])
def test_signatures_under_the_tags_of_a_registry_without_referrers_api(ds, image_world, tmp_path,
                                                                      how, ok):
    world = image_world
    image, _, _ = fresh_image(world)
    # The real thing: the source registry itself, not the front, has no referrers API.
    assert status(world.source_api, "GET", f"/v2/{image.repo}/referrers/{image.digest}",
                  f"repository:{image.repo}:pull") == 404
    if how.startswith("sig tag"):
        keys = {"sig tag": [world.key], "sig tag, other key first": [other_key(world), world.key],
                "sig tag, other key only": [other_key(world)]}[how]
        sign_tag(world, image, keys)
    elif how.startswith("referrers tag"):
        key = world.key if how == "referrers tag" else other_key(world)
        list_in_tag(world, image, [referrer(world, image, key)])

    r = ccopy(ds, world, tmp_path, world.location(image, via_front=False), key=world.key)
    if not ok:
        assert r.code == 255
        assert "Error: " in r.err
        return
    assert r.code == 0, r.err
    manifests = tmp_path / CACHE / image.repo / "manifests" / "2"
    if how == "none":
        assert f"no signature found for {world.source.address}/{image.repo}:{TAG}" in r.err
        assert not (manifests / (tag_name(image.digest) + ".sig")).exists()
        return
    assert "no signature found" not in r.err
    if how.startswith("sig tag"):
        assert (manifests / (tag_name(image.digest) + ".sig")).exists()


def run_summary(ds, world, out, name, order, *extra, key=True):
    summary = out.parent / f"summary-{next(_numbers)}.json"
    r = world.run(ds, f"mirror registry image {name}", out, "--no-progress", "--summary-json",
                  str(summary), *extra, order=order, key=key)
    return r, json.loads(summary.read_text())


def test_no_signature_warns_and_counts_and_fails_when_required(ds, image_world, tmp_path):
    world = image_world
    image, name, order = fresh_image(world)
    out = tmp_path / "mirror"
    location = f"{world.front.address}/{image.repo}:{TAG}"

    warned, doc = run_summary(ds, world, out, name, order)
    assert warned.code == 0, warned.err
    assert f"no signature found for {location}" in warned.err
    assert doc["totals"]["unsigned"] == 1
    assert "Summary: signatures: 1 images pulled without a signature that holds with the key" \
        in warned.err

    refused, doc = run_summary(ds, world, out, name, order, "--require-signature")
    assert refused.code == 255
    assert f"Error: no signature found for {location}" in refused.err
    assert doc["totals"]["failed"] == 1

    # Without a key nothing is checked, so nothing is missing; nor can anything be required.
    unchecked, doc = run_summary(ds, world, out, name, order, key=False)
    assert unchecked.code == 0, unchecked.err
    assert "no signature found" not in unchecked.err and "unsigned" not in doc["totals"]
    keyless = world.run(ds, f"mirror registry image {name}", out, "--no-progress",
                        "--require-signature", order=order, key=False)
    assert keyless.code == 255
    assert "Error: require-signature needs a container-signing key" in keyless.err


def test_a_signature_format_the_verifier_does_not_know_is_reported_not_verified(ds, image_world,
                                                                                tmp_path):
    world = image_world
    image, name, order = fresh_image(world)
    bundle = referrer(world, image, world.key, artifact_type=BUNDLE)
    world.front.set_referrers(image.repo, image.digest, [bundle.descriptor])
    r = world.run(ds, f"mirror registry image {name}", tmp_path / "mirror", "--no-progress",
                  "--require-signature", order=order)
    assert r.code == 255
    assert f"in the format {BUNDLE} not verified" in r.err
    assert "Error: no signature found for" in r.err


def test_signatures_added_later_are_seen(ds, image_world, tmp_path):
    world = image_world
    image, name, order = fresh_image(world)
    out = tmp_path / "mirror"
    args = (ds, f"mirror registry image {name}", out, "--no-progress", "--require-signature")

    assert world.run(*args, order=order).code == 255
    sign_tag(world, image, [world.key])
    signed = world.run(*args, order=order)
    assert signed.code == 0, signed.err

    # A key change: the source lists only a signature made with the new key;
    # the referrers cached by the earlier run are not taken for the current ones.
    image, name, order = fresh_image(world)
    args = (ds, f"mirror registry image {name}", out, "--no-progress", "--require-signature")
    first, second = world.key, other_key(world)
    world.front.set_referrers(image.repo, image.digest, [referrer(world, image, first).descriptor])
    assert world.run(*args, order=order).code == 0
    world.front.set_referrers(image.repo, image.digest, [referrer(world, image, second).descriptor])
    changed = world.run(*args, "--container-signing-key", str(second.public), order=order,
                        key=False)
    assert changed.code == 0, changed.err


def test_referrers_pages_are_followed(ds, image_world, tmp_path):
    world = image_world
    image, name, order = fresh_image(world)
    sigs = [referrer(world, image, world.key), referrer(world, image, other_key(world))]
    # The first page lists a signature that holds; the next one a signature of
    # another key, which fails the image only when that page is read.
    path = f"/v2/{image.repo}/referrers/{image.digest}"
    first_page = {"schemaVersion": 2, "mediaType": images.OCI_INDEX, "manifests": [sigs[0].descriptor]}
    world.front.fault("body", "GET", f"^{path}$", body=json.dumps(first_page),
                      headers={"Content-Type": images.OCI_INDEX,
                               "Link": f'<{path}?last=1>; rel="next"'})
    world.front.set_referrers(image.repo, image.digest, [sigs[1].descriptor])
    r = world.run(ds, f"mirror registry image {name}", tmp_path / "mirror", "--no-progress",
                  order=order)
    # Every listed signature must hold: the other key's on the second page fails it.
    assert r.code == 255 and "Error: " in r.err
    assert [q.query for q in world.front.requests("GET", f"^{path}$")] == ["", "last=1"]


# --- carried to the destination


def run_to(ds, world, destination_host, prefix, name, order, out, *extra):
    user, password = world.dest_user
    args = world.args(f"mirror registry image {name}", out, "--no-progress", *extra, order=order)
    args += ["--destination", f"https://{destination_host}/{prefix}", "--username", user,
             "--password", password]
    return ds.run(*args, env=world.env, timeout=240)


@pytest.mark.parametrize("destination", ["no referrers API", "referrers API"])
def test_signatures_arrive_at_the_destination(ds, image_world, tmp_path, destination):
    world, prefix = image_world, fresh_prefix()
    image, name, order = fresh_image(world)
    tag_sig = sign_tag(world, image, [world.key])
    api_sig = referrer(world, image, world.key)
    world.front.set_referrers(image.repo, image.digest, [api_sig.descriptor])
    api_front = Front(world.certs, world.dest.address, referrers_api=True) \
        if destination == "referrers API" else None
    try:
        host = api_front.address if api_front else world.dest_front.address
        r = run_to(ds, world, host, prefix, name, order, tmp_path / "mirror")
        assert r.code == 0, r.err
        repo = f"{prefix}/{image.repo}"
        dest = world.dest_api
        assert dest.manifest(repo, TAG, images.OCI_MANIFEST) == image.manifest
        assert dest.manifest(repo, tag_name(image.digest) + ".sig", images.OCI_MANIFEST) == \
            tag_sig.manifest
        assert dest.manifest(repo, api_sig.digest, images.OCI_MANIFEST) == api_sig.manifest
        index_tag = f"/v2/{repo}/manifests/{tag_name(image.digest)}"
        if api_front:
            # The destination took the subject in: no tag stands in for its API.
            assert api_front.state.referrers[(repo, image.digest)][0]["digest"] == api_sig.digest
            assert status(dest, "GET", index_tag, f"repository:{repo}:pull") == 404
        else:
            index = json.loads(dest.manifest(repo, tag_name(image.digest), images.OCI_INDEX))
            assert [m["digest"] for m in index["manifests"]] == [api_sig.digest]

        # The mirrored image verifies at the destination, found the same ways.
        check = ccopy(ds, world, tmp_path / "check", f"{host}/{repo}:{TAG}", creds=world.dest_user,
                      key=world.key)
        assert check.code == 0, check.err
        assert "no signature found" not in check.err
    finally:
        if api_front:
            api_front.stop()


def test_no_signatures_leaves_them_at_the_source(ds, image_world, tmp_path):
    world, prefix = image_world, fresh_prefix()
    image, name, order = fresh_image(world)
    sign_tag(world, image, [world.key])
    r = run_to(ds, world, world.dest_front.address, prefix, name, order, tmp_path / "mirror",
               "--no-signatures")
    assert r.code == 0, r.err
    repo = f"{prefix}/{image.repo}"
    assert world.dest_api.manifest(repo, TAG, images.OCI_MANIFEST) == image.manifest
    assert status(world.dest_api, "GET", f"/v2/{repo}/manifests/{tag_name(image.digest)}.sig",
                  f"repository:{repo}:pull") == 404


# --- mounts on a token-auth destination


def test_a_token_destination_mounts_the_shared_blob(ds, image_world, tmp_path):
    world, prefix = image_world, fresh_prefix()
    user = ("pusher", "tok-" + secrets.token_hex(8))
    world.token.users[user[0]] = user[1]
    registry = token_registry(tmp_path / "token-dest", world.certs, world.token)
    front = Front(world.certs, registry.address)
    try:
        args = world.args("mirror registry image db web", tmp_path / "mirror", "--no-progress",
                          "--workers", "1", order="v2")
        args += ["--destination", f"https://{front.address}/{prefix}", "--username", user[0],
                 "--password", user[1]]
        r = ds.run(*args, env=world.env, timeout=240)
        assert r.code == 0, r.err
        db, web = (world.image(f"{APPS}/{n}:{t}") for n, t in (("db", "2.1.0-1.1"),
                                                               ("web", "1.10.0-1.1")))
        shared = (set(db.blobs) & set(web.blobs)).pop()
        uploads = [q.path for q in front.requests("PUT", "/blobs/uploads/")
                   if parse_qs(q.query).get("digest") == [shared] and q.status == 201]
        mounts = [(q.path, q.status) for q in front.requests("POST", "/blobs/uploads/$")
                  if parse_qs(q.query).get("mount") == [shared]]
        assert len(uploads) == 1, uploads
        assert [s for _, s in mounts if s != 401] == [201], mounts
        # The token service was asked for both repositories at once.
        assert any(len(t.scopes) == 2 for t in world.token.requests())
    finally:
        front.stop()
        registry.stop()
        del world.token.users[user[0]]
