"""The package, size and cadence listings against nginx with mutual TLS:
package names upstream and local, the disk space needed on a fresh, a partial
and a full mirror (checked against du and df), and the cadence and release
listings of Orvane 4 and older orders."""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from support.mirror_repos import real_apt, real_yum
from support.orders import MtlsServer, v2_order, v3_order

YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
DOCKER = "r/x/img-1.0-amd64_acme_linux_8-docker"
ODD = "r/x/odd-1.0-amd64_acme_linux_8-foo"
INVALID_ORDER = ("Command not valid for order type. This command is applicable only for "
                 "Orvane 4 (and up) orders")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    srv = MtlsServer(tmp_path_factory.mktemp("nginx"))
    order = srv.docroot / "packages"
    files = v2_order(order, [YUM, APT, DOCKER])
    # The image repository holds no version-tagged image: the size listing
    # measures no image and so needs no registry.
    files.put(f"/{DOCKER}/image_list.json", json.dumps({"images": [
        {"name": "zav/img", "manifests": [{"manifest_id": "sha256:" + "0" * 64,
                                           "tags": ["latest", "nightly"]}]}]}))
    real_yum(order / YUM)
    real_apt(order / APT)
    yield srv
    srv.stop()


def package_files(root: Path):
    return [p for p in root.rglob("*") if p.is_file() and p.suffix in (".rpm", ".deb")]


def du_bytes(paths):
    if not paths:
        return 0
    out = subprocess.run(["du", "-b", "-c", *map(str, paths)], check=True, capture_output=True,
                         text=True).stdout
    return int(out.splitlines()[-1].split()[0])


def byte_count(n):
    if n < 1024:
        return f"{n} B"
    div, exp = 1024, 0
    while n // div >= 1024 and exp < 5:
        div, exp = div * 1024, exp + 1
    return f"{n / div:.1f} {'KMGTPE'[exp]}iB"


def package_blocks(out):
    """Repository path -> package file names, in the order printed."""
    assert out.startswith("\nList of packages for repository: "), out
    blocks = {}
    for chunk in out.split("\nList of packages for repository: ")[1:]:
        path, *names = chunk.rstrip("\n").split("\n")
        blocks[path] = names
    return blocks


def test_remote_and_local_packages(ds, server, tmp_path):
    mirror = tmp_path / "mirror"
    args = server.remote_args("packages", mirror)
    res = ds.run("list", "remote", "packages", *args)
    assert res.code == 0, res.err
    blocks = package_blocks(res.out)
    # The docker repository is skipped (feature flag unset); the others are listed in path order.
    assert list(blocks) == [APT, YUM]
    for path in (APT, YUM):
        assert sorted(blocks[path]) == sorted(p.name for p in package_files(server.docroot / "packages" / path))
    assert f"skipping {DOCKER} due to repository type docker is not supported" in res.err
    # Listing leaves no package, no pending file and no directory of a repository in the mirror.
    assert sorted(p.name for p in mirror.rglob("*") if p.is_file()) == \
        ["entitlements.json", "location_group_declarations.json"]
    assert not any((mirror / path).exists() for path in (APT, YUM))
    # A second listing holds the run lock of the mirror directory it finds.
    res = ds.run("list", "remote", "packages", *args)
    assert res.code == 0, res.err
    assert sorted(p.name for p in mirror.rglob("*") if p.is_file()) == \
        [".depotsync.lock", "entitlements.json", "location_group_declarations.json"]
    assert not any((mirror / path).exists() for path in (APT, YUM))

    # A named repository of an unknown type is skipped; the others are listed.
    res = ds.run("list", "remote", "packages", *args, "--repo", ODD, "--repo", YUM)
    assert res.code == 0, res.err
    assert list(package_blocks(res.out)) == [YUM]
    assert f"skipping {ODD} due to invalid repository type foo" in res.err

    res = ds.run("mirror", *args, "--no-progress")
    assert res.code == 0, res.err
    remote = ds.run("list", "remote", "packages", *args, "--type", "apt")
    local = ds.run("list", "local", "packages", "--path", str(mirror), "--type", "apt")
    assert local.code == 0, local.err
    assert local.out == remote.out and list(package_blocks(local.out)) == [APT]
    local = ds.run("list", "local", "packages", "--path", str(mirror), "--repo", YUM)
    remote = ds.run("list", "remote", "packages", *args, "--repo", YUM)
    assert local.code == 0 and local.out == remote.out and list(package_blocks(local.out)) == [YUM]


def size_report(out, mirror):
    """(per-repository lines, total text, free-space text) of the size listing."""
    head, tail = out.split("\nTotal disk space required to download listed repositories: ")
    total, free_line = tail.split("\n", 1)
    m = re.fullmatch(rf"Available disk space under {re.escape(str(mirror))}: (.+)\n", free_line)
    assert m, out
    lines = head.split("\n")
    assert lines[-1] == "", out
    return lines[:-1], total, m.group(1)


def parse_count(text):
    value, unit = text.split()
    return float(value) * 1024 ** "BKMGTPE".index(unit[0])


def test_repos_size_on_fresh_partial_and_full_mirror(ds, server, tmp_path):
    order = server.docroot / "packages"
    upstream = {p: du_bytes(package_files(order / p)) for p in (YUM, APT)}
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    args = server.remote_args("packages", mirror)

    def check(mirrored):
        res = ds.run("list", "remote", "repos", "size", *args)
        assert res.code == 0, res.err
        lines, total, free = size_report(res.out, mirror)
        expected, need = [], 0
        for path in (APT, YUM):  # docker repositories never appear
            expected.append(path)
            local = du_bytes(package_files(mirror / path)) if path in mirrored else 0
            assert local in (0, upstream[path])
            if upstream[path] - local > 0:
                expected.append(f"Repo Size: {byte_count(upstream[path])}\t"
                                f"Disk Space Required: {byte_count(upstream[path] - local)}")
                need += upstream[path] - local
            else:
                expected.append(f"Repo Size: {byte_count(upstream[path])}\tNo New Disk Space Required")
        assert lines == expected
        assert total == byte_count(need)
        df = subprocess.run(["df", "-B1", "--output=size,used", str(mirror)], check=True,
                            capture_output=True, text=True).stdout.splitlines()[-1].split()
        free_now = int(df[0]) - int(df[1])
        assert abs(parse_count(free) - free_now) <= 0.06 * free_now + 64 * 2 ** 20, (free, free_now)
        assert "Total Size of Container Images" not in res.out
        assert DOCKER not in res.out + res.err  # skipped without a message
        return res

    res = check(mirrored=[])
    assert "skipping getting size of local repos due to: No repositories match current filter" \
        in ds.run("list", "remote", "repos", "size", *args, "--debug").err
    assert ds.run("mirror", *args, "--repo", YUM, "--type", "yum", "--no-progress").code == 0
    check(mirrored=[YUM])
    assert ds.run("mirror", *args, "--no-progress").code == 0
    check(mirrored=[YUM, APT])

    # A relative mirror directory is reported below the working directory.
    (tmp_path / "rel").mkdir()
    res = ds.run("list", "remote", "repos", "size", *server.remote_args("packages", "rel"),
                 "--repo", YUM, cwd=tmp_path)
    assert res.code == 0, res.err
    size_report(res.out, tmp_path / "rel")
    # A named repository with a mirror directory that does not exist: the local listing fails.
    res = ds.run("list", "remote", "repos", "size", *server.remote_args("packages", tmp_path / "no"),
                 "--repo", YUM)
    assert res.code == 255 and "Error: " in res.err


def test_docker_repository_without_image_list_has_no_images(ds, server, tmp_path):
    """A "docker" repository that serves no image_list.json (404) lists no image: the
    size listing measures the other repositories, the tag listing prints nothing. Any
    other failure of the list still ends the command."""
    images = "r/x/none-1.0-amd64_acme_linux_8-docker"
    v2_order(server.docroot / "nolist", [YUM, images])
    real_yum(server.docroot / "nolist" / YUM)
    args = server.remote_args("nolist", tmp_path / "m")
    res = ds.run("list", "remote", "repos", "size", *args)
    assert res.code == 0, res.err
    lines, _, _ = size_report(res.out, tmp_path / "m")
    assert lines[0] == YUM and len(lines) == 2, res.out
    assert "Total Size of Container Images" not in res.out
    res = ds.run("list", "remote", "docker", "tags", *args)
    assert res.code == 0 and res.out == "", res.err

    (server.docroot / "nolist" / images).mkdir(parents=True)
    (server.docroot / "nolist" / images / "image_list.json").write_text("{not json")
    res = ds.run("list", "remote", "repos", "size", *args)
    assert res.code == 255 and "Error: " in res.err


def test_image_tag_and_target_repository_listings(ds, server, tmp_path):
    images = "r/x/imgs-1.0-amd64_acme_linux_8-docker"
    files = v2_order(server.docroot / "images", [images],
                     registry={"location": "reg.example:5000/zav", "username": "u", "password": "p"})
    files.put(f"/{images}/image_list.json", json.dumps({"images": [
        {"name": "zav/app", "manifests": [
            {"manifest_id": "sha256:" + "1" * 64, "tags": ["1.9.0-1.1", "latest"]},
            {"manifest_id": "sha256:" + "2" * 64, "tags": ["1.10.0-1.1"]}]},
        {"name": "tool", "manifests": [{"manifest_id": "sha256:" + "3" * 64,
                                        "tags": ["2.0.0-1.0", "nightly"]}]}]}))
    args = server.remote_args("images", tmp_path / "m")
    ns = "zav/imgs-1.0-amd64_acme_linux_8-docker"
    src = f"reg.example:5000/{ns}"
    newest = [f"{src}/app:1.10.0-1.1", f"{src}/tool:2.0.0-1.0"]

    def lines(*words, env=None):
        res = ds.run("list", *words, *args, env=env)
        assert res.code == 0, res.err
        return res.out.splitlines()

    # The tag listing takes "latest" from its own command line only.
    assert lines("remote", "docker", "tags", env={"ZAV_DEPOTSYNC_LATEST": "true"}) == [
        f"{src}/app:1.10.0-1.1", f"{src}/app:1.9.0-1.1", f"{src}/app:latest",
        f"{src}/tool:2.0.0-1.0"]
    assert lines("remote", "docker", "tags", "--latest") == newest

    # The target repositories: once per image; the destination as given, scheme included.
    assert lines("target", "docker", "repos", "--destination", "mirror.example/m") == [
        f"mirror.example/m/{ns}/app", f"mirror.example/m/{ns}/tool"]
    assert lines("target", "docker", "repos", "--destination", "mirror.example/m",
                 env={"ZAV_DEPOTSYNC_FLATTEN": "true"}) == ["mirror.example/m/app",
                                                            "mirror.example/m/tool"]
    assert lines("target", "docker", "repos", "--destination", "https://mirror.example/m") == [
        f"https:/mirror.example/m/{ns}/app", f"https:/mirror.example/m/{ns}/tool"]
    res = ds.run("list", "target", "docker", "repos", *args)
    assert res.code == 255 and "Error: destination registry location required" in res.err


def cadence_order(root):
    return v3_order(root, [
        {"name": "stable", "version": "2024.09",
         "releases": {"2024.2": [YUM], "2024.10": [YUM], "2024.1": [APT]}},
        {"name": "fast", "version": "2020", "support": "PREVIEW", "releases": {"2020.5": [APT]}},
        {"name": "stable", "version": "2024.10", "releases": {"2024.3": [APT]}},
        {"name": "ext", "version": "1", "releases": {"b": [YUM], "a": [YUM]}},
    ])


def test_cadence_listings(ds, server, tmp_path):
    cadence_order(server.docroot / "v3")
    args = server.remote_args("v3", tmp_path / "m3")
    res = ds.run("list", "remote", "cadences", *args)
    assert res.code == 0, res.err
    # Supported cadences only, sorted as text.
    assert res.out == "ext-1\nstable-2024.09\nstable-2024.10\n"

    res = ds.run("list", "remote", "cadences", "releases", *args)
    assert res.code == 0, res.err
    assert res.out == ("Releases for Cadence ext-1\na\nb\n"
                       "Releases for Cadence stable-2024.09\n2024.1\n2024.10\n2024.2\n"
                       "Releases for Cadence stable-2024.10\n2024.3\n")
    # An unsupported cadence named by the filter is listed; latest picks one cadence.
    res = ds.run("list", "remote", "cadences", "releases", *args, "--cadence", "fast-2020")
    assert res.code == 0 and res.out == "Releases for Cadence fast-2020\n2020.5\n", res
    assert "downloading unsupported cadence fast-2020" in res.err

    v3_order(server.docroot / "unsupported",
             [{"name": "fast", "version": "1", "support": "PREVIEW", "releases": {"r": [YUM]}}])
    res = ds.run("list", "remote", "cadences", *server.remote_args("unsupported", tmp_path / "u"))
    assert res.code == 255 and "Error: no cadences found\n" in res.err

    for command in (["cadences"], ["cadences", "releases"]):
        res = ds.run("list", "remote", *command, *server.remote_args("packages", tmp_path / "m2"))
        assert res.code == 255
        assert f"Error: {INVALID_ORDER}\n" in res.err and res.out.endswith(INVALID_ORDER + "\n")
