"""Results of the listing commands hold names that the delivery service, its
indexes or a mirror's metadata chose: package file names, image names,
cadences. On standard output every control character of such a name is
escaped as the log escapes it (\\xNN, C1 controls \\u00NN), so that no name can
retitle or clear the terminal, or pass for two results by holding a line
break; the program's own layout (line breaks, tabs) stays as it is."""
import hashlib
import json
import re

import pytest

from support.mirror_repos import SyntheticYum
from support.orders import MtlsServer, Order, v2_order, v3_order

APT = "r/x/evil-1.0-amd64_acme_linux_8-apt"
YUM = "r/x/evil-1.0-amd64_acme_linux_8-yum"
DOCKER = "r/x/evil-1.0-amd64_acme_linux_8-docker"
PACKAGES = "dists/stable/main/binary-amd64/Packages"

# A name that sets the terminal's title and clears its screen (OSC ... BEL, CSI 2J).
TITLE_AND_CLEAR = "evil\x1b]0;owned\x07\x1b[2J"
TITLE_AND_CLEAR_SHOWN = "evil\\x1b]0;owned\\x07\\x1b[2J"


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def hostile_apt(root):
    """One package whose Filename holds the escape sequences, and the file itself."""
    filename = f"pool/main/{TITLE_AND_CLEAR}_1.0_all.deb"
    content = b"not really a deb"
    (root / filename).parent.mkdir(parents=True, exist_ok=True)
    (root / filename).write_bytes(content)
    packages = (f"Package: evil\nVersion: 1.0\nArchitecture: all\nFilename: {filename}\n"
                f"Size: {len(content)}\nSHA256: {sha256(content)}\nDescription: x\n").encode()
    (root / PACKAGES).parent.mkdir(parents=True, exist_ok=True)
    (root / PACKAGES).write_bytes(packages)
    line = f" {sha256(packages)} {len(packages):>16} main/binary-amd64/Packages"
    (root / "dists/stable/Release").write_text(
        f"Origin: test\nSuite: stable\nDate: Sat, 13 Apr 2024 10:15:30 UTC\nSHA256:\n{line}\n")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = MtlsServer(tmp_path_factory.mktemp("nginx"))
    order = v2_order(srv.docroot / "names", [APT, YUM, DOCKER],
                     registry={"location": "registry.example", "username": "u",
                               "password": "p"})
    hostile_apt(srv.docroot / "names" / APT)
    # XML carries a line break as a character reference, and C1 controls (here
    # CSI, U+009B) as they are.
    yum = SyntheticYum(srv.docroot / "names" / YUM)
    yum.add("split", "1.0", b"s", location="Packages/two&#10;lines\u009b2J.rpm")
    yum.write()
    order.put(f"/{DOCKER}/image_list.json", json.dumps({"images": [
        {"name": f"acme/web\n{TITLE_AND_CLEAR}", "manifests": [
            {"manifest_id": "sha256:" + "0" * 64, "tags": ["1.0.0-1.1"]}]}]}))
    v2_order(srv.docroot / "login", [APT],
             registry={"location": "registry.example", "username": "ann\x1b[2J\nroot",
                       "password": "p\x1b]0;owned\x07"})
    v3_order(srv.docroot / "cadences", [
        {"name": TITLE_AND_CLEAR, "version": "2024.03", "releases": {"r1": [APT]}}])
    yield srv
    srv.stop()


# command words, document-root prefix, the exact standard output
CASES = {
    "list remote packages, apt Filename": (
        ["list", "remote", "packages", "--repo", APT], "names",
        f"\nList of packages for repository: {APT}\n{TITLE_AND_CLEAR_SHOWN}_1.0_all.deb\n"),
    "list remote packages, yum location": (
        ["list", "remote", "packages", "--repo", YUM], "names",
        f"\nList of packages for repository: {YUM}\ntwo\\x0alines\\u009b2J.rpm\n"),
    "mirror diff": (
        ["mirror", "diff", "--repo", APT, "--type", "apt"], "names",
        f"Repository {APT}: new packages found\n"
        f"New package: {TITLE_AND_CLEAR_SHOWN}_1.0_all.deb\n"),
    "list remote docker tags": (
        ["list", "remote", "docker", "tags"], "names",
        f"registry.example/{DOCKER.rsplit('/', 1)[1]}/web\\x0a{TITLE_AND_CLEAR_SHOWN}:1.0.0-1.1\n"),
    "list remote docker login user": (
        ["list", "remote", "docker", "login", "user"], "login", "ann\\x1b[2J\\x0aroot\n"),
    # Quoted for the shell, then escaped: the escapes stay inside the quotes.
    "list remote docker login": (
        ["list", "remote", "docker", "login"], "login",
        "docker login -u 'ann\\x1b[2J\\x0aroot' -p 'p\\x1b]0;owned\\x07' registry.example"),
    "list remote cadences": (
        ["list", "remote", "cadences"], "cadences", f"{TITLE_AND_CLEAR_SHOWN}-2024.03\n"),
}


@pytest.mark.parametrize("name", CASES)
def test_names_from_outside_are_escaped_on_standard_output(ds, server, tmp_path, name):
    words, prefix, expected = CASES[name]
    res = ds.run(*words, *server.remote_args(prefix, tmp_path / "mirror"))
    assert res.code == 0, res.err
    assert res.out == expected
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]", res.out), repr(res.out)


def test_verify_prints_the_failed_file_escaped(ds, tmp_path):
    # No request carries such a name (the URL is refused): the local copy is made here.
    mirror = tmp_path / "mirror"
    hostile_apt(mirror / APT)
    damaged = mirror / APT / f"pool/main/{TITLE_AND_CLEAR}_1.0_all.deb"
    damaged.write_bytes(b"changed content!")
    res = ds.run("verify", "--path", str(mirror))
    assert res.code == 2, res.err
    assert res.out == f"pool/main/{TITLE_AND_CLEAR_SHOWN}_1.0_all.deb\n"
