"""`mirror ccopy LOCATION` pulls an image through the token-auth registry's
front into the image cache: exactly the manifest, the blobs and, when the
registry lists signatures, the referrers file and the signature artifacts;
a second pull fetches nothing again; bad answers and hostile location texts
leave nothing behind."""
import json

import pytest

from support.registry.run import cache_files, ccopy, expected_pull, file_name, misnamed_blobs
from support.registry.seed import registry_world, world  # noqa: F401  (pytest fixtures)

SCHEMA1 = json.dumps({"schemaVersion": 1, "name": "ns/app", "tag": "1.0", "architecture": "amd64",
                      "fsLayers": [], "history": [], "signatures": []})


@pytest.mark.parametrize("name, sigs, key", [
    ("app1", [], None),             # OCI manifest, no referrers (404)
    ("tool", [], None),             # Docker schema 2 manifest, nested namespace
    ("app1", ["p256", "rsa"], None),  # signatures fetched, not checked without a key
    ("app1", ["ed25519"], "ed25519"),
])
def test_pull_fills_the_cache_with_exactly_the_image(ds, world, tmp_path, name, sigs, key):
    image = world.image(name)
    world.list_signatures(image, sigs)
    r = ccopy(ds, world, tmp_path, world.location(image), key=world.keys.get(key))
    assert r.code == 0, r.err
    signed = [world.signatures[s] for s in sigs]
    assert cache_files(tmp_path) == expected_pull(image, signed)
    assert misnamed_blobs(tmp_path) == []
    v2 = tmp_path / "docker" / "v2"
    assert (v2 / image.repo / "manifests" / "2" / image.tag).read_bytes() == image.manifest
    for sig in signed:
        assert (v2 / image.repo / "manifests" / "2" / file_name(sig.digest)).read_bytes() == sig.manifest
    if signed:
        index = json.loads((v2 / image.repo / "referrers" / file_name(image.digest)).read_bytes())
        assert [m["digest"] for m in index["manifests"]] == [s.digest for s in signed]


def test_a_second_pull_fetches_nothing_and_checks_the_signature_again(ds, world, tmp_path):
    image = world.image("app1")
    world.list_signatures(image, ["p256"])
    assert ccopy(ds, world, tmp_path, world.location(image), key=world.keys["p256"]).code == 0
    first = cache_files(tmp_path)

    world.front.reset()
    again = ccopy(ds, world, tmp_path, world.location(image), key=world.keys["p256"])
    assert again.code == 0, again.err
    # Only the signatures are looked up again (the signing tool's tag among them).
    assert {q.path for q in world.front.requests(path="/(manifests|blobs)/")} == \
        {f"/v2/{image.repo}/manifests/{image.digest.replace(':', '-')}.sig"}
    assert cache_files(tmp_path) == first

    # The check runs from the cached files: another key refuses the same cache.
    other = ccopy(ds, world, tmp_path, world.location(image), key=world.keys["rsa"])
    assert other.code == 255 and "Error: " in other.err
    assert {q.path for q in world.front.requests(path="/(manifests|blobs)/")} == \
        {f"/v2/{image.repo}/manifests/{image.digest.replace(':', '-')}.sig"}


@pytest.mark.parametrize("sigs, key, message", [
    (["p256"], "p256", None),
    (["rsa"], "rsa", None),
    (["ed25519"], "ed25519", None),
    (["wrong"], None, None),           # without a key nothing is checked
    (["wrong"], "p256", "Error: "),
    (["p256", "wrong"], "p256", "Error: "),  # every listed signature must hold
    (["claim"], "p256", "invalid or missing digest in claim: {app2}"),
    (["timestamp"], "p256", "timestamp"),  # a good signature, refused for its timestamp
])
def test_signatures_are_checked_against_the_key(ds, world, tmp_path, sigs, key, message):
    image = world.image("app1")
    world.list_signatures(image, sigs)
    r = ccopy(ds, world, tmp_path, world.location(image), key=world.keys.get(key))
    if message is None:
        assert r.code == 0, r.err
        return
    assert r.code == 255
    assert message.format(app2=world.image("app2").digest).lower() in r.err.lower()
    # The artifacts stay in the cache and are checked again by the next pull.
    assert f"{image.repo}/manifests/2/{file_name(world.signatures[sigs[-1]].digest)}" in \
        cache_files(tmp_path)


def test_corrupted_blob_fails_and_leaves_no_file(ds, world, tmp_path):
    image = world.image("app1")
    bad = image.blobs[1]
    world.front.fault("corrupt", "GET", f"/blobs/{bad}$")
    r = ccopy(ds, world, tmp_path, world.location(image))
    assert r.code == 255
    assert f"digest mismatch: expected {bad.split(':')[1]} != actual " in r.err
    blobs = tmp_path / "docker" / "v2" / "blobs"
    assert not (blobs / file_name(bad)).exists()
    assert [p.name for p in blobs.iterdir() if not p.name.startswith("sha256_")] == []
    # Nothing wrong is kept, so the next pull completes the image.
    assert ccopy(ds, world, tmp_path, world.location(image)).code == 0
    assert misnamed_blobs(tmp_path) == []


@pytest.mark.parametrize("fault, message", [
    (dict(kind="body", method="GET", path="/manifests/1.0$", body=SCHEMA1,
          headers={"Content-Type": "application/vnd.docker.distribution.manifest.v1+json"}),
     "unsupported manifest schema version found 1, at least version 2 required"),
    # Refused on every attempt: after its one retry the pull ends as without retries.
    (dict(kind="status", method="GET", path="/referrers/", status=500, times=None),
     "Received non 200 response from request: 500"),
    (dict(kind="status", method="GET", path="/manifests/1.0$", status=404),
     "Received non 200 response from request: 404"),
])
def test_bad_answers_end_the_pull(ds, world, tmp_path, fault, message):
    world.front.fault(fault.pop("kind"), fault.pop("method"), fault.pop("path"), **fault)
    r = ccopy(ds, world, tmp_path, world.location(world.image("app1")),
              options=["--retries", "1"])
    assert r.code == 255
    assert message in r.err
    if "500" in message:
        assert len(world.front.requests("GET", "/referrers/")) == 2
    if "schema" in message:
        assert world.front.requests(path="/blobs/") == []


@pytest.mark.parametrize("location", [
    "{host}/ns/../../../outside:1.0",
    "{host}/../app:1.0",
    "{host}/ns/..:1.0",
    "{host}/ns/app:..",
    "{host}",                   # one part
    "{host}/ns/app:1.0:extra",
])
def test_hostile_location_texts_are_refused_before_anything_is_written(ds, world, tmp_path, location):
    cache = tmp_path / "cache"
    cache.mkdir()
    r = ccopy(ds, world, cache, location.format(host=world.front.address))
    assert r.code == 255 and "Error: " in r.err
    assert list(cache.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cache", "home"]
    assert world.front.requests(path="^/v2/.") == []


HTML = b"<html><body>Service temporarily unavailable</body></html>"


@pytest.mark.parametrize("path, url_part, cached, content_type", [
    ("/manifests/1.0$", "/v2/ns/app/manifests/1.0", "ns/app/manifests/2/1.0", "text/html"),
    # A referrers answer that is no index means a registry without the API;
    # one that says it is an index must be one.
    ("/referrers/", "/v2/ns/app/referrers/{digest}", "ns/app/referrers/{file}",
     "application/vnd.oci.image.index.v1+json"),
])
def test_a_page_that_is_no_manifest_is_not_cached(ds, world, tmp_path, path, url_part, cached,
                                                  content_type):
    image = world.image("app1")
    world.list_signatures(image, ["p256"])
    world.front.fault("body", "GET", path, body=HTML, headers={"Content-Type": content_type})
    r = ccopy(ds, world, tmp_path, world.location(image))
    assert r.code == 255
    assert f"https://{world.front.address}{url_part.format(digest=image.digest)}" in r.err
    assert cached.format(file=file_name(image.digest)) not in cache_files(tmp_path)
    # The next pull asks again and completes the image.
    again = ccopy(ds, world, tmp_path, world.location(image))
    assert again.code == 0, again.err
    assert cache_files(tmp_path) == expected_pull(image, [world.signatures["p256"]])
