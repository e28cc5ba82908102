#!/usr/bin/env python3
"""The container half of the demo order, on the registries of the image tests
(tests/e2e/support/registry), all on 127.0.0.1 with TLS from the test CA:

  source  docker-registry with bearer tokens from the test token service (the
          maker's registry), behind the tests' front, which answers the
          referrers list that docker-registry lacks, so the signature is found
  dest    docker-registry with htpasswd basic auth (the customer's registry)

It seeds the source with a few images on one base layer (greeter 1.0 and 1.1,
farewell 0.9, and portal 2.0 as a multi-platform image: an OCI image index of
linux/amd64 and linux/arm64/v8 with their attestations), signs greeter 1.1 with a P-256 key made here, and writes the order's image
list for the "docker" repository PATH below DOCROOT. The base layer names a build id of its own, so the images of each run
are new builds: a run into a mirror directory that an earlier run filled does not
meet a cached signature of the earlier run's key.

  registries.py serve --workdir DIR --docroot DOCROOT --repo-path PATH

Once everything is up it writes DIR/registries.json: registry (the order's
registry block: location, username, password), dest, dest_user, dest_password,
ca, cert_dir and policy (for skopeo), key (the public signing key), images
(repository:tag -> manifest digest) and pid. It serves until SIGTERM or SIGINT,
then stops the servers it started."""
import argparse
import json
import os
import secrets
import signal
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))

from support.registry import images, index_layouts, signatures  # noqa: E402
from support.registry.stack import Stack  # noqa: E402

# name -> [(tags, content of the image's own layer)]
IMAGES = {
    "greeter": [(["1.0.0-1.1"], b"greeter 1.0\n"), (["1.1.0-1.1", "latest"], b"greeter 1.1\n")],
    "farewell": [(["0.9.0-1.1", "latest"], b"farewell 0.9\n")],
}
SIGNED = ("greeter", "1.1.0-1.1")
# The multi-platform image, as today's build tools push one.
INDEX = ("portal", "2.0.0-1.1")


def seed(stack: Stack, workdir: Path, namespace: str) -> tuple:
    """Pushes IMAGES below `namespace`, signs SIGNED; the seeded images and the key."""
    build = secrets.token_hex(8)
    base = images.layer_tar({"etc/os-release": f"NAME=demo-base\nBUILD_ID={build}\n".encode()})
    seeded = {}
    for name, versions in IMAGES.items():
        for tags, own in versions:
            image = stack.push_image(f"{namespace}/{name}", tags,
                                     [base, images.layer_tar({f"usr/share/{name}/VERSION": own})])
            seeded.update({(name, tag): image for tag in tags})
    name, tag = INDEX
    index = index_layouts.build_index_layout(workdir / "layouts" / name, tag, name.encode(), base)
    index.copy_to(f"{stack.source.address}/{namespace}/{name}:{tag}", stack.cert_dir,
                  ":".join(stack.source_user), stack.policy)
    seeded[INDEX] = index
    key = signatures.make_key(workdir / "keys", "p256")
    signed = seeded[SIGNED]
    stack.sign("demo", signed, key)
    stack.list_signatures(signed, ["demo"])
    return seeded, key


def write_image_list(repo_dir: Path, seeded: dict):
    """The image list of the order's "docker" repository: each name with its
    manifests and their tags."""
    entries = {}
    for (name, tag), image in seeded.items():
        manifests = entries.setdefault(name, {})
        manifests.setdefault(image.digest, []).append(tag)
    doc = {"images": [{"name": f"demo/{name}",
                       "manifests": [{"manifest_id": d, "tags": t} for d, t in m.items()]}
                      for name, m in entries.items()]}
    repo_dir.mkdir(parents=True, exist_ok=True)
    (repo_dir / "image_list.json").write_text(json.dumps(doc, indent=1))


def serve(args):
    done = threading.Event()
    for signo in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signo, lambda *_: done.set())
    namespace = args.repo_path.rstrip("/").rsplit("/", 1)[-1]
    stack = Stack(args.workdir)
    try:
        seeded, key = seed(stack, args.workdir, namespace)
        write_image_list(args.docroot / args.repo_path, seeded)
        user, password = stack.source_user
        info = {"registry": {"location": stack.front.address, "username": user,
                             "password": password},
                "dest": stack.dest.address, "dest_user": stack.dest_user[0],
                "dest_password": stack.dest_user[1], "ca": stack.certs["ca"],
                "cert_dir": str(stack.cert_dir), "policy": str(stack.policy),
                "key": str(key.public), "pid": os.getpid(),
                "images": {f"{namespace}/{name}:{tag}": image.digest
                           for (name, tag), image in seeded.items()}}
        tmp = args.workdir / "registries.json.tmp"
        tmp.write_text(json.dumps(info))
        os.replace(tmp, args.workdir / "registries.json")
        done.wait()
    finally:
        stack.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--workdir", required=True, type=Path)
    p.add_argument("--docroot", required=True, type=Path)
    p.add_argument("--repo-path", required=True)
    args = parser.parse_args()
    args.workdir.mkdir(parents=True, exist_ok=True)
    args.workdir = args.workdir.resolve()
    serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
