"""Runs `depotsync mirror ccopy` against the seeded registries and reads the image cache."""
import hashlib
import os
from pathlib import Path

CACHE = Path("docker") / "v2"


def ccopy(ds, world, cache: Path, *locations, creds=None, key=None, debug=False, timeout=120,
          options=()):
    """One run; `creds` default to the source registry's user, `key` is a
    signatures.Key whose public half the client gets; `options` go on the
    command line as they are."""
    user, password = creds or world.source_user
    args = ["mirror", "ccopy", "--path", str(cache), "--username", user, "--password", password]
    if key is not None:
        args += ["--container-signing-key", str(key.public)]
    if debug:
        args += ["--debug", "--httpdebug"]
    args += options
    return ds.run(*args, *locations, env={"SSL_CERT_FILE": world.certs["ca"]}, timeout=timeout)


def file_name(digest_or_tag: str) -> str:
    return digest_or_tag.replace(":", "_", 1)


def cache_files(cache: Path) -> set:
    """Every file below the cache root, relative to it."""
    root = cache / CACHE
    out = set()
    for dirpath, _, files in os.walk(root):
        out.update(str((Path(dirpath) / f).relative_to(root)) for f in files)
    return out


def expected_pull(image, sigs=()) -> set:
    """The files a pull of `image` leaves: its manifest under the tag, its blobs,
    and with signatures the referrers file, their manifests and their blobs."""
    files = {f"{image.repo}/manifests/2/{image.tag}"}
    files.update(f"blobs/{file_name(d)}" for d in image.blobs)
    if sigs:
        files.add(f"{image.repo}/referrers/{file_name(image.digest)}")
    for sig in sigs:
        files.add(f"{image.repo}/manifests/2/{file_name(sig.digest)}")
        files.update(f"blobs/{file_name(d)}" for d in sig.blobs)
    return files


def misnamed_blobs(cache: Path):
    """Blob files whose content does not hash to their name."""
    bad = []
    for path in (cache / CACHE / "blobs").iterdir():
        algo, _, hexdigest = path.name.partition("_")
        if algo != "sha256" or hashlib.sha256(path.read_bytes()).hexdigest() != hexdigest:
            bad.append(path.name)
    return bad
