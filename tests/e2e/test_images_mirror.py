"""`mirror registry` and `mirror registry image` from the order's registry (the
token-auth registry behind its front) into the htpasswd registry: every
entitled tag arrives with the source's digest under the destination namespace;
a second run sends nothing but one manifest request per tag at each registry;
push-only works from the cache alone; removal after upload keeps a shared blob
until its last image is pushed; a tag moved at the source is mirrored again;
a blob shared by two destination repositories is uploaded once and mounted
into the other, and a mount the destination refuses ends in an upload."""
from urllib.parse import parse_qs

import pytest

from support.registry import images
from support.registry.image_world import (ALL_V2, APPS, O4_EL8, TOOLS, base_layer,  # noqa: F401
                                          fresh_prefix, image_world, image_world_module)
from support.registry.run import CACHE, file_name
from support.registry.stack import SERVICE

NEWEST_V2 = [f"{APPS}/web:1.10.0-1.1", f"{APPS}/db:2.1.0-1.1", f"{TOOLS}/cli:1.0.0-1.1"]
EL8_V3 = [f"{O4_EL8}/agent:3.0.0-1.1", f"{O4_EL8}/agent:3.1.0-1.1", f"{O4_EL8}/agent:latest"]


def manifest_path(reference: str) -> str:
    repo, tag = reference.rsplit(":", 1)
    return f"/v2/{repo}/manifests/{tag}"


@pytest.mark.parametrize("order, options, arrived", [
    ("v2", [], ALL_V2),
    ("v2", ["--flatten"], ALL_V2),
    ("v2", ["--latest"], NEWEST_V2),
    ("v3", ["--platform", "amd64-acme-linux-8"], EL8_V3),
])
def test_every_entitled_tag_arrives_with_the_source_digest(ds, image_world, tmp_path, order,
                                                           options, arrived):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    r = world.run(ds, "mirror registry", out, "--no-progress", *options, order=order, dest=prefix)
    assert r.code == 0, r.err
    expected = world.expected_dest(prefix, arrived, flatten="--flatten" in options)
    assert world.dest_content(prefix) == expected
    for reference, digest in expected.items():
        assert world.inspect_digest(reference) == digest
    if order == "v2":
        # The signed image passed its signature check with the order's key.
        sig = world.signatures["good"]
        assert (out / CACHE / APPS / "web" / "manifests" / "2" / file_name(sig.digest)).exists()


def test_a_second_run_sends_one_manifest_request_per_tag_and_no_blob_request(ds, image_world,
                                                                               tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    assert world.run(ds, "mirror registry", out, "--no-progress", dest=prefix).code == 0
    world.reset()

    again = world.run(ds, "mirror registry", out, "--no-progress", dest=prefix)
    assert again.code == 0, again.err
    assert "no new images found" in again.err
    for front, names in ((world.front, ALL_V2), (world.dest_front, [f"{prefix}/{r}" for r in ALL_V2])):
        # A challenged first request (status 401) only fetches the credentials.
        answered = [q.path for q in front.requests(path="/manifests/") if q.status != 401]
        assert sorted(answered) == sorted(manifest_path(n) for n in names)
        assert front.requests(path="/(blobs|referrers)/") == []
        assert front.requests("PUT") == []


def test_push_only_pushes_a_pulled_cache_without_contacting_the_source(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    pulled = world.run(ds, "mirror registry", out, "--no-progress")
    assert pulled.code == 0, pulled.err
    assert world.dest_front.requests() == []
    world.reset()

    pushed = world.run(ds, "mirror registry", out, "--no-progress", "--push-only", dest=prefix)
    assert pushed.code == 0, pushed.err
    assert world.front.requests() == [] and world.token.requests() == []
    assert world.dest_content(prefix) == world.expected_dest(prefix, ALL_V2)


def cached_blobs(out):
    return {p.name for p in (out / CACHE / "blobs").iterdir()}


def test_remove_after_upload_keeps_a_shared_blob_until_its_last_image_is_pushed(ds, image_world,
                                                                                 tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    web, db = world.image(f"{APPS}/web:1.10.0-1.1"), world.image(f"{APPS}/db:2.1.0-1.1")
    shared = set(web.blobs) & set(db.blobs)
    assert shared, "the fixture's images share their base layer"
    names = lambda digests: {file_name(d) for d in digests}  # noqa: E731
    web_manifest = out / CACHE / APPS / "web" / "manifests" / "2" / "1.10.0-1.1"
    db_manifest = out / CACHE / APPS / "db" / "manifests" / "2" / "2.1.0-1.1"
    # db's manifest is refused, so db keeps its count on the shared blob.
    world.dest_front.fault("status", "PUT", f"^/v2/{prefix}/{APPS}/db/manifests/", times=None,
                           status=500)
    # One retry: the refusal outlasts it.
    args = ("mirror registry image web db", out, "--no-progress", "--remove-after-upload",
            "--retries", "1")

    first = world.run(ds, *args, dest=prefix)
    assert first.code == 255
    assert "failed to upload manifest to" in first.err and "500" in first.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, [f"{APPS}/web:1.10.0-1.1"])
    assert not web_manifest.exists() and db_manifest.exists()
    assert names(db.blobs) <= cached_blobs(out)
    assert names(set(web.blobs) - shared).isdisjoint(cached_blobs(out))

    world.reset()
    second = world.run(ds, *args, dest=prefix)
    assert second.code == 0, second.err
    assert world.dest_content(prefix) == world.expected_dest(
        prefix, [f"{APPS}/web:1.10.0-1.1", f"{APPS}/db:2.1.0-1.1"])
    assert not db_manifest.exists()
    assert names(web.blobs + db.blobs).isdisjoint(cached_blobs(out))


@pytest.mark.parametrize("options", [[], ["--remove-after-upload"]])  # cache kept or emptied
def test_a_tag_moved_at_the_source_arrives_with_its_new_digest(ds, image_world, tmp_path, options):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    namespace = "moving-1.0-amd64_acme_linux_8-docker"
    repo, tag = f"{namespace}/mover", "1.0.0-1.1"
    world.v2_order("moving", {namespace: {"mover": [tag]}})
    args = ("mirror registry", out, "--no-progress", *options)

    old = world.push_image(repo, [tag], [base_layer(), images.layer_tar({"mover": b"old\n"})])
    assert world.run(ds, *args, order="moving", dest=prefix).code == 0
    assert world.dest_content(prefix) == {f"{prefix}/{repo}:{tag}": old.digest}

    new = world.push_image(repo, [tag], [base_layer(), images.layer_tar({"mover": b"new\n"})])
    assert new.digest != old.digest
    moved = world.run(ds, *args, order="moving", dest=prefix)
    assert moved.code == 0, moved.err
    assert world.dest_content(prefix) == {f"{prefix}/{repo}:{tag}": new.digest}
    assert world.inspect_digest(f"{prefix}/{repo}:{tag}") == new.digest


@pytest.mark.parametrize("names, arrived", [
    (["web"], [f"{APPS}/web:1.10.0-1.1"]),
    (["cli", "db"], [f"{TOOLS}/cli:1.0.0-1.1", f"{APPS}/db:2.1.0-1.1"]),
])
def test_mirror_registry_image_mirrors_the_newest_version_of_the_named_images(
        ds, image_world, tmp_path, names, arrived):
    world, prefix = image_world, fresh_prefix()
    r = world.run(ds, "mirror registry image " + " ".join(names), tmp_path / "mirror",
                  "--no-progress", dest=prefix)
    assert r.code == 0, r.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, arrived)


def test_mirror_registry_image_of_an_unknown_name_fails_before_any_transfer(ds, image_world,
                                                                           tmp_path):
    world, prefix = image_world, fresh_prefix()
    r = world.run(ds, "mirror registry image nosuch", tmp_path / "mirror", "--no-progress",
                  dest=prefix)
    assert r.code == 255
    assert "Error: no matching images found" in r.err
    assert world.front.requests(path="/manifests/") == []
    assert world.dest_front.requests() == []


# --- blobs shared by destination repositories

SHARED_PAIR = [f"{APPS}/db:2.1.0-1.1", f"{APPS}/web:1.10.0-1.1"]  # pushed in this order


def shared_pair_run(ds, world, tmp_path, prefix):
    """db and web in one run, one worker: db's push uploads the blob they share first."""
    shared = set(world.image(SHARED_PAIR[0]).blobs) & set(world.image(SHARED_PAIR[1]).blobs)
    assert len(shared) == 1, "the fixture's images share their base layer only"
    r = world.run(ds, "mirror registry image db web", tmp_path / "mirror", "--no-progress",
                  "--workers", "1", "--debug", dest=prefix)
    assert r.code == 0, r.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, SHARED_PAIR)
    for reference in world.dest_content(prefix):
        assert world.inspect_digest(reference) == world.expected_dest(prefix, SHARED_PAIR)[reference]
    return shared.pop(), ds.log_file.read_text()


def blob_puts(world, digest):
    """The repositories into which the blob was sent whole (its upload PUTs answered 201)."""
    return sorted(q.path.split("/blobs/")[0][len("/v2/"):] for q in world.dest_front.requests("PUT")
                  if parse_qs(q.query).get("digest") == [digest] and q.status == 201)


def mounts(world):
    """(repository, mounted digest, from, status) of every mount request."""
    return [(q.path[len("/v2/"):-len("/blobs/uploads/")], parse_qs(q.query)["mount"][0],
             parse_qs(q.query)["from"][0], q.status)
            for q in world.dest_front.requests("POST") if "mount" in parse_qs(q.query)]


def test_a_blob_shared_by_two_repositories_is_uploaded_once_and_mounted(ds, image_world,
                                                                       tmp_path):
    world, prefix = image_world, fresh_prefix()
    db, web = (f"{prefix}/{APPS}/{name}" for name in ("db", "web"))
    shared, log = shared_pair_run(ds, world, tmp_path, prefix)
    assert blob_puts(world, shared) == [db]
    assert f"mounted {shared} from {db}" in log
    # The first mount request only fetches the write credentials.
    assert [m for m in mounts(world) if m[3] != 401] == [(web, shared, db, 201)]
    assert world.dest_missing_blobs(prefix) == {}


@pytest.mark.parametrize("fault, params, statuses", [
    # The registry starts an ordinary upload instead of mounting.
    ("status", {"status": 202, "headers": {"Location": "/v2/nowhere/"}}, [202]),
    # A token registry's challenge naming both repositories at once, to a
    # mount that carried the host's basic credentials: they were refused.
    ("challenge", {"challenge": 'Bearer realm="https://{token}/token",service="' + SERVICE +
                                '",scope="repository:{web}:pull,push repository:{db}:pull"'},
     [401]),
    # A bearer challenge of a mount that already carried the host's basic
    # credentials: they were refused, so the mount ends there and the push
    # goes on with the credentials the destination accepts.
    ("challenge", {"challenge": 'Bearer realm="https://{token}/token",service="' + SERVICE +
                                '",scope="repository:{db}:pull"'}, [401]),
])
def test_a_refused_mount_ends_in_an_ordinary_upload(ds, image_world, tmp_path, fault, params,
                                                    statuses):
    world, prefix = image_world, fresh_prefix()
    db, web = (f"{prefix}/{APPS}/{name}" for name in ("db", "web"))
    names = {"token": world.token.server.address, "web": web, "db": db}
    params = {k: v.format(**names) if isinstance(v, str) else v for k, v in params.items()}
    world.dest_front.fault(fault, "POST", f"^/v2/{web}/blobs/uploads/$", **params)
    user, password = world.dest_user
    world.token.users[user] = password  # so that the token of the mount is issued
    try:
        shared, log = shared_pair_run(ds, world, tmp_path, prefix)
    finally:
        del world.token.users[user]
    assert blob_puts(world, shared) == [db, web]
    assert [m[3] for m in mounts(world)] == statuses
    assert f"mount of {shared} from {db}" in log and "mounted" not in log
