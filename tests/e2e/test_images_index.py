"""Multi-platform images (OCI image indexes with attestation manifests, a
Docker manifest list, an index of indexes) mirrored from the token-auth
registry into the htpasswd registry: the tag and every child arrive byte for
byte under the source's digests (skopeo inspect --raw), `skopeo copy --all`
reads them back; the cache holds the index under the tag and the children under
their digests; a second run finds nothing new; `--image-platform` mirrors a
subset (with its attestations) under an index of its own digest, said once;
`verify registry` and the size listing follow the children."""
import json
import subprocess
from pathlib import Path

import pytest

from support.orders import MtlsServer
from support.registry import images, index_layouts, signatures
from support.registry.image_world import ImageWorld, fresh_prefix
from support.registry.run import CACHE, file_name
from support.registry.stack import Image, Stack
from test_images_listing import byte_count

NS = "multi-1.0-amd64_acme_linux_8-docker"
ACCEPT = ", ".join([images.OCI_INDEX, index_layouts.DOCKER_LIST, images.OCI_MANIFEST,
                    images.DOCKER_MANIFEST])
TAG = "1.0.0-1.1"
# name -> how it is built and pushed
KINDS = {"web": {}, "list": {"docker": True}, "nest": {"nested": True}}
REFS = [f"{NS}/{name}:{TAG}" for name in sorted(KINDS)]


class IndexWorld(ImageWorld):
    def reset(self):
        for front in (self.stack.front, self.stack.dest_front):
            front.reset()
        self.stack.token.reset()

    def source_tree(self, reference: str) -> dict:
        """reference or "repo@digest" -> bytes, for the tag and every child below it."""
        repo, tag = reference.rsplit(":", 1)
        out = {}

        def walk(ref, key):
            body = self.stack.source_api.manifest(repo, ref, ACCEPT)
            out[key] = body
            for child in json.loads(body).get("manifests", []):
                walk(child["digest"], f"{repo}@{child['digest']}")
        walk(tag, reference)
        return out

    def dest_raw(self, reference: str) -> bytes:
        user, password = self.stack.dest_user
        return subprocess.run(["skopeo", "--policy", str(self.stack.policy), "inspect", "--raw",
                               "--cert-dir", str(self.stack.cert_dir), "--creds",
                               f"{user}:{password}",
                               f"docker://{self.stack.dest.address}/{reference}"],
                              check=True, capture_output=True).stdout


def seed(stack: Stack, workdir: Path) -> dict:
    base = images.layer_tar({"etc/os-release": b"NAME=base\n" * 300})
    seeded = {}
    for name, kind in KINDS.items():
        repo = f"{NS}/{name}"
        # The Docker manifest list is made by skopeo from an OCI index (an OCI
        # layout holds OCI documents only).
        layout = index_layouts.build_index_layout(workdir / "layouts" / name, TAG,
                                                  name.encode(), base, attest=not kind,
                                                  nested=kind.get("nested", False))
        creds = ":".join(stack.source_user)
        dest = f"{stack.source.address}/{repo}:{TAG}"
        if kind.get("docker"):
            # An OCI index without attestations, stored as a Docker manifest list of
            # Docker schema 2 images.
            subprocess.run(["skopeo", "--policy", str(stack.policy), "copy", "--quiet", "--all",
                            "--format", "v2s2", "--dest-cert-dir", str(stack.cert_dir),
                            "--dest-creds", creds, f"oci:{layout.root}:{TAG}", f"docker://{dest}"],
                           check=True, capture_output=True, text=True)
        elif kind.get("nested"):
            layout.copy_to(dest, stack.cert_dir, creds, stack.policy, tag=TAG + "-inner")
            stack.source_api.push_manifest(repo, TAG, layout.index, images.OCI_INDEX)
        else:
            layout.copy_to(dest, stack.cert_dir, creds, stack.policy)
        stored = stack.source_api.manifest(repo, TAG, ACCEPT)
        if not kind.get("docker"):
            assert stored == layout.index
        seeded[f"{repo}:{TAG}"] = Image(repo, TAG, images.sha256(stored), stored, [])
    return seeded


@pytest.fixture(scope="module")
def index_world(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("indexes")
    server = MtlsServer(tmp_path_factory.mktemp("nginx"))
    stack = None
    try:
        stack = Stack(workdir, dest_front=True)
        seeded = seed(stack, workdir)
        key = signatures.make_key(workdir / "keys", "p256")
        world = IndexWorld(stack, server, key, seeded)
        world.v2_order("v2", {NS: {name: [TAG] for name in KINDS}})
        yield world
    finally:
        if stack is not None:
            stack.stop()
        server.stop()


@pytest.fixture
def world(index_world):
    index_world.reset()
    return index_world


def verify(ds, world, out):
    return ds.run("verify", "registry", "--path", str(out), "--no-progress", env=world.env)


def test_indexes_arrive_byte_for_byte_and_read_back_whole(ds, world, tmp_path):
    prefix, out = fresh_prefix(), tmp_path / "mirror"
    r = world.run(ds, "mirror registry", out, "--no-progress", dest=prefix)
    assert r.code == 0, r.err
    for ref in REFS:
        tree = world.source_tree(ref)
        # Two platforms, each with its attestation (the list: none); the index of
        # indexes one level more.
        assert len(tree) == {"web": 5, "list": 3, "nest": 4}[ref.split("/")[1].split(":")[0]]
        for key, body in tree.items():
            assert world.dest_raw(f"{prefix}/{key}") == body, key
            # The cache holds the tag's file and every child under its digest.
            repo, name = (key.split("@") if "@" in key else key.rsplit(":", 1))
            cached = out / CACHE / repo / "manifests" / "2" / file_name(name)
            assert cached.read_bytes() == body, key
        if "/nest:" in ref:
            continue  # skopeo copies no index of indexes
        # An OCI layout holds OCI documents: the Docker list is converted on the way.
        docker = "/list:" in ref
        layout = tmp_path / ("copy-" + ref.split("/")[1].replace(":", "-"))
        user, password = world.stack.dest_user
        subprocess.run(["skopeo", "--policy", str(world.stack.policy), "copy", "--quiet", "--all",
                        *([] if docker else ["--preserve-digests"]),
                        "--src-cert-dir", str(world.stack.cert_dir),
                        "--src-creds", f"{user}:{password}",
                        f"docker://{world.stack.dest.address}/{prefix}/{ref}",
                        f"oci:{layout}:{TAG}"], check=True, capture_output=True, text=True)
        if not docker:
            assert (layout / "blobs" / "sha256" / world.image(ref).digest.split(":")[1]).exists()
    # The children went first, the index under the tag last.
    puts = [q.path for q in world.dest_front.requests(path="/manifests/")
            if q.method == "PUT" and q.status == 201]
    web = [p for p in puts if "/web/" in p]
    assert web[-1].endswith(f"/manifests/{TAG}") and len(web) == 5

    again = world.run(ds, "mirror registry", out, "--no-progress", dest=prefix)
    assert again.code == 0, again.err
    assert "no new images found" in again.err

    verified = verify(ds, world, out)
    assert verified.code == 0, verified.err
    for ref in REFS:
        repo, tag = ref.rsplit(":", 1)
        assert f"Image manifest docker/v2/{repo}/manifests/2/{tag}: verified" in verified.err


def test_a_damaged_child_blob_fails_its_index_in_verify(ds, world, tmp_path):
    out = tmp_path / "mirror"
    assert world.run(ds, "mirror registry", out, "--no-progress").code == 0
    arm = json.loads(world.source_tree(f"{NS}/web:{TAG}")[f"{NS}/web:{TAG}"])["manifests"][2]
    assert arm["platform"]["architecture"] == "arm64"
    child = json.loads(world.source_tree(f"{NS}/web:{TAG}")[f"{NS}/web@{arm['digest']}"])
    layer = out / CACHE / "blobs" / file_name(child["layers"][1]["digest"])
    layer.write_bytes(layer.read_bytes()[:-3])
    r = verify(ds, world, out)
    assert f"Image manifest docker/v2/{NS}/web/manifests/2/{TAG}: failed" in r.err
    assert f"Image manifest docker/v2/{NS}/list/manifests/2/{TAG}: verified" in r.err
    # A child manifest gone from the cache fails its index too.
    layer.unlink()
    (out / CACHE / NS / "nest" / "manifests" / "2" /
     file_name(json.loads(world.image(f"{NS}/nest:{TAG}").manifest)["manifests"][0]["digest"])
     ).unlink()
    r = verify(ds, world, out)
    assert f"Image manifest docker/v2/{NS}/nest/manifests/2/{TAG}: failed" in r.err


def test_a_platform_subset_is_pushed_under_an_index_of_its_own(ds, world, tmp_path):
    prefix, out = fresh_prefix(), tmp_path / "mirror"
    r = world.run(ds, "mirror registry", out, "--no-progress", "--image-platform", "linux/arm64",
                  dest=prefix)
    assert r.code == 0, r.err
    tree = world.source_tree(f"{NS}/web:{TAG}")
    source_index = json.loads(tree[f"{NS}/web:{TAG}"])
    arm = [m for m in source_index["manifests"]
           if m["platform"]["architecture"] == "arm64"
           or m.get("annotations", {}).get("vnd.docker.reference.digest") ==
           source_index["manifests"][2]["digest"]]
    assert len(arm) == 2
    pushed = world.dest_raw(f"{prefix}/{NS}/web:{TAG}")
    doc = json.loads(pushed)
    assert doc["manifests"] == arm
    assert doc["annotations"] == source_index["annotations"]
    assert images.sha256(pushed) != world.image(f"{NS}/web:{TAG}").digest
    for m in arm:
        assert world.dest_raw(f"{prefix}/{NS}/web@{m['digest']}") == tree[f"{NS}/web@{m['digest']}"]
    amd = source_index["manifests"][0]["digest"]
    assert not (out / CACHE / NS / "web" / "manifests" / "2" / file_name(amd)).exists()
    said = [line for line in r.err.splitlines() if "differs from the source's" in line]
    # Once per image: web, list and the index of indexes (whose one entry has no platform).
    assert len([line for line in said if f"/{NS}/web:" in line]) == 1, r.err
    assert "linux/arm64" in said[0]
    # The Docker manifest list keeps its kind, listing the arm64 image alone.
    listed = json.loads(world.dest_raw(f"{prefix}/{NS}/list:{TAG}"))
    assert listed["mediaType"] == index_layouts.DOCKER_LIST
    assert [m["platform"]["architecture"] for m in listed["manifests"]] == ["arm64"]
    assert len([line for line in said if f"/{NS}/list:" in line]) == 1, r.err
    # The nested index is mirrored whole: its one entry states no platform.
    nest = world.source_tree(f"{NS}/nest:{TAG}")
    assert world.dest_raw(f"{prefix}/{NS}/nest:{TAG}") == nest[f"{NS}/nest:{TAG}"]
    assert not [line for line in said if f"/{NS}/nest:" in line], r.err

    again = world.run(ds, "mirror registry", out, "--no-progress", "--image-platform",
                      "linux/arm64", dest=prefix)
    assert again.code == 0, again.err
    assert "no new images found" in again.err


@pytest.mark.parametrize("options, platforms", [
    ([], None),
    (["--image-platform", "linux/amd64"], {"amd64"}),
])
def test_size_listing_counts_the_children_mirrored(ds, world, tmp_path, options, platforms):
    r = world.run(ds, "list remote repos size", tmp_path / "mirror", *options, key=False)
    assert r.code == 0, r.err
    total = 0
    for ref in REFS:
        tree = world.source_tree(ref)
        repo = ref.rsplit(":", 1)[0]
        top = json.loads(tree[ref])["manifests"]
        # The subset applies to the tag's own index; a nested index goes whole.
        kept = {m["digest"] for m in top if platforms is None or "platform" not in m
                or m["platform"]["architecture"] in platforms}
        kept |= {m["digest"] for m in top
                 if m.get("annotations", {}).get("vnd.docker.reference.digest") in kept}

        def size(digest):
            doc = json.loads(tree[f"{repo}@{digest}"])
            if "manifests" in doc:
                return sum(size(m["digest"]) for m in doc["manifests"])
            return doc["config"]["size"] + sum(layer["size"] for layer in doc["layers"])
        total += sum(size(d) for d in kept)
    assert total > 0
    assert f"Total Size of Container Images: {byte_count(total)}" in r.out.splitlines()


def test_a_bad_platform_is_refused(ds, world, tmp_path):
    r = world.run(ds, "mirror registry", tmp_path / "mirror", "--no-progress",
                  "--image-platform", "linux", dest=fresh_prefix())
    assert r.code == 255
    assert 'invalid image platform "linux": expected OS/ARCH[/VARIANT]' in r.err


def test_removal_after_upload_takes_the_children_and_their_blobs(ds, world, tmp_path):
    prefix, out = fresh_prefix(), tmp_path / "mirror"
    r = world.run(ds, "mirror registry", out, "--no-progress", "--remove-after-upload",
                  dest=prefix)
    assert r.code == 0, r.err
    for ref in REFS:
        assert world.dest_raw(f"{prefix}/{ref}") == world.image(ref).manifest
    left = [p.relative_to(out / CACHE) for p in (out / CACHE).rglob("*")
            if p.is_file() and "/referrers/" not in f"/{p.relative_to(out / CACHE)}"]
    assert left == []
