"""The repository listing commands against the nginx mutual-TLS fixture: orders
of version "2" and "3", the cadence, release, latest and platform filters, the
files saved below the mirror directory, refused service paths, the registry
login, and the repositories of a local mirror."""
import json
import os
import re
import shlex
import shutil
import stat
import subprocess

import pytest

from support.orders import v2_order, v3_order

YUM = "r/shipped-x/base-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
ARM = "r/x/base-1.0-arm64_acme_linux_9-yum"
TOOL = "r/x/tool-2.0-amd64_acme_linux_8-yum"
NEW = "r/x/new-3.0-amd64_acme_linux_8-apt"
REGISTRY = {"location": "registry.example:5000/zav", "username": "robot$order",
            "password": "s3cr<e>t&"}


@pytest.fixture
def order_dir(server, request):
    prefix = re.sub(r"[^A-Za-z0-9_-]+", "_", request.node.name)
    return prefix, server.docroot / prefix


def cadence_order(root):
    return v3_order(root, [
        {"name": "stable", "version": "2024.09", "releases": {"2024.1": [ARM], "2024.2": [TOOL, APT]}},
        {"name": "fast", "version": "2020", "support": "PREVIEW", "releases": {"2024.2": [NEW]}},
        {"name": "stable", "version": "2024.03", "releases": {"2024.1": [ARM], "2024.2": [YUM, APT]}},
    ], registry=REGISTRY)


def assert_error(res, message):
    assert res.code == 255, res
    assert f"Error: {message}\n" in res.err, res.err
    assert res.out.endswith(f"{message}\n"), res.out


def lines(text):
    return text.splitlines()


def test_both_order_kinds_list_repositories_and_save_their_files(ds, server, order_dir, tmp_path):
    prefix, root = order_dir
    mirror2, mirror3 = tmp_path / "m2" / "deep", tmp_path / "m3"
    declarations = b'{"declarations": [1, 2]}\r\n\x00binary tail'
    v2 = v2_order(root / "v2", [APT, YUM, APT, ARM], declarations=declarations)
    res = ds.run("list", "remote", "repos", *server.remote_args(prefix + "/v2", mirror2))
    assert res.code == 0, res
    assert lines(res.out) == [YUM, APT, ARM]
    saved = (mirror2 / "entitlements.json").read_text()
    assert saved == json.dumps(
        {"version": "2", "repoList": [{"repoPath": p} for p in (APT, YUM, APT, ARM)],
         "registry": {"location": "", "username": "", "password": ""}},
        separators=(",", ":")) + "\n"
    assert stat.S_IMODE(os.stat(mirror2 / "entitlements.json").st_mode) == 0o600
    assert (mirror2 / "location_group_declarations.json").read_bytes() == declarations
    assert v2.files  # the order was written

    v3 = cadence_order(root / "v3")
    res = ds.run("list", "remote", "repos", *server.remote_args(prefix + "/v3", mirror3))
    assert res.code == 0, res
    # Supported cadences (stable 2024.03 and 2024.09), each at its greatest release.
    assert lines(res.out) == [YUM, APT, TOOL]
    entitlements = json.loads((mirror3 / "entitlements.json").read_text())
    assert entitlements["registry"] == REGISTRY and entitlements["masterCadence"] == "/cadences/mc.json"
    assert "\\u003ce\\u003et\\u0026" in (mirror3 / "entitlements.json").read_text()
    fetched = ["/cadences/mc.json", "/cadences/stable-2024.03.json", "/cadences/stable-2024.09.json",
               "/cadences/stable-2024.03/2024.2.json", "/cadences/stable-2024.09/2024.2.json"]
    assert server.requests(f"/{prefix}/v3") == ["/entitlements.json"] + fetched
    for path in fetched:
        assert (mirror3 / path.lstrip("/")).read_bytes() == v3.files[path], path
    assert not (mirror3 / "location_group_declarations.json").exists()
    assert not (mirror3 / "cadences" / "fast-2020.json").exists()


def test_platforms_and_types_are_distinct_and_sorted(ds, server, order_dir, tmp_path):
    prefix, root = order_dir
    v2_order(root, [TOOL, APT, ARM, YUM, "r/x/meta-1-amd64_acme_linux_8-yumzavmd"])
    args = server.remote_args(prefix, tmp_path / "m")
    res = ds.run("list", "remote", "platforms", *args)
    assert (res.code, res.out) == (0, "amd64-acme-linux-8\narm64-acme-linux-9\n"), res
    res = ds.run("list", "remote", "types", *args)
    assert (res.code, res.out) == (0, "apt\nyum\nzavmd\n"), res
    res = ds.run("list", "remote", "repos", *args, "--platform", "arm64-acme-linux-9")
    assert (res.code, res.out) == (0, ARM + "\n"), res
    # The platform filter narrows the platform listing too.
    res = ds.run("list", "remote", "platforms", *args, "--platform", "arm64-acme-linux-9")
    assert (res.code, res.out) == (0, "arm64-acme-linux-9\n"), res


@pytest.mark.parametrize("options,env,want", [
    (["--cadence", "stable-2024.03"], {}, [YUM, APT]),
    (["--cadence", "stable-2024.09", "--release", "2024.1"], {}, [ARM]),
    (["--cadence", "fast-2020"], {}, [NEW]),  # named explicitly: taken though unsupported
    ([], {"ZAV_DEPOTSYNC_LATEST": "true"}, [APT, TOOL]),  # highest stable, no supported fast
    (["--cadence", "stable-2024.03", "--platform", "amd64-acme-linux-8"], {}, [YUM, APT]),
])
def test_cadence_filters_select_repositories(ds, server, order_dir, tmp_path, options, env, want):
    prefix, root = order_dir
    cadence_order(root)
    res = ds.run("list", "remote", "repos", *server.remote_args(prefix, tmp_path / "m"), *options,
                 env=env)
    assert res.code == 0, res
    assert lines(res.out) == want


@pytest.mark.parametrize("options,message", [
    (["--platform", "amd64_acme_linux_8"],
     # the platforms of the selected releases only
     "No repositories match current filter, available platforms: amd64-acme-linux-8"),
    (["--cadence", "stable-2099"],
     "No cadences match current filter, available cadences: fast-2020, stable-2024.03, "
     "stable-2024.09"),
    (["--cadence", "stable-2024.09", "--release", "1999"],
     "No releases match current filter\nTo get a list of available cadence version releases, run "
     "depotsync list remote cadence releases command"),
    (["--release", "2024.1"], "--cadence is a required flag when using the --release flag"),
])
def test_filters_matching_nothing_fail_with_the_full_text(ds, server, order_dir, tmp_path,
                                                           options, message):
    prefix, root = order_dir
    cadence_order(root)
    res = ds.run("list", "remote", "repos", *server.remote_args(prefix, tmp_path / "m"), *options)
    assert_error(res, message)


@pytest.mark.parametrize("where", ["cadence", "unit"])
def test_cadence_paths_leaving_the_mirror_are_refused(ds, server, order_dir, tmp_path, where):
    prefix, root = order_dir
    escape = "../../x"
    cadence = {"name": "stable", "version": "1", "releases": {"7": [YUM]}}
    if where == "cadence":
        cadence["releases_path"] = escape
    else:
        cadence["du_paths"] = {"7": "/cadences/../../../x"}
    v3_order(root, [cadence])
    (server.docroot / "x").write_text("{}")  # what the escaping request would find
    mirror = tmp_path / "a" / "b" / "mirror"
    res = ds.run("list", "remote", "repos", *server.remote_args(prefix, mirror))
    assert res.code == 255, res
    assert "unsafe path" in res.out and "x" in res.out, res.out
    assert not any(p.name == "x" for p in tmp_path.rglob("*")), list(tmp_path.rglob("*"))
    assert not any(uri.endswith("/x") for uri in server.requests(f"/{prefix}"))
    # What was fetched before the refusal is saved.
    assert (mirror / "cadences" / "mc.json").exists()


def test_docker_login_and_its_parts(ds, server, order_dir, tmp_path):
    prefix, root = order_dir
    v2_order(root / "full", [YUM], registry=REGISTRY)
    v2_order(root / "partial", [YUM], registry={"location": "r", "username": "u"})
    args = server.remote_args(prefix + "/full", tmp_path / "m")
    res = ds.run("list", "remote", "docker", "login", *args, "ignored", "words")
    assert res.code == 0, res
    # A user name with shell characters is quoted; the password always is.
    assert res.out == "docker login -u 'robot$order' -p 's3cr<e>t&' registry.example:5000/zav"
    for part, want in (("password", "s3cr<e>t&"), ("registry", "registry.example:5000/zav"),
                       ("user", "robot$order")):
        res = ds.run("list", "remote", "docker", "login", part, *args)
        assert (res.code, res.out) == (0, want + "\n"), res
    # Values from the service cannot break out of their words in a shell.
    hostile = {"location": "reg.example/a b", "username": "u'$(touch pwned)'",
               "password": "p'; touch pwned; echo '"}
    v2_order(root / "hostile", [YUM], registry=hostile)
    res = ds.run("list", "remote", "docker", "login",
                 *server.remote_args(prefix + "/hostile", tmp_path / "m3"))
    assert res.code == 0, res
    assert shlex.split(res.out) == ["docker", "login", "-u", hostile["username"], "-p",
                                    hostile["password"], hostile["location"]]
    # Options never stand in for the order's own registry block.
    res = ds.run("list", "remote", "docker", "login", "user",
                 *server.remote_args(prefix + "/partial", tmp_path / "m2"))
    assert_error(res, "Registry credentials were not found for this order")


def test_config_file_line_comes_first(ds, server, order_dir, tmp_path):
    prefix, root = order_dir
    v2_order(root, [YUM], registry=REGISTRY)
    args = server.remote_args(prefix, tmp_path / "m")
    config = ds.write_config("url: %s\ncacert: %s\ncert: %s\n" % (args[1], args[3], args[5]))
    # An empty variable counts as unset, so the file's url applies.
    res = ds.run("list", "remote", "docker", "login", "registry", "--path", str(tmp_path / "m"),
                 env={"ZAV_DEPOTSYNC_URL": ""})
    assert res.code == 0, res.err
    assert res.out == f"Using config file: {config}\nregistry.example:5000/zav\n"


def make_yum_repo(path):
    path.mkdir(parents=True)
    subprocess.run(["createrepo_c", "--quiet", str(path)], check=True)


def make_apt_repo(path):
    (path / "pool").mkdir(parents=True)
    (path / "dists" / "stable" / "main" / "binary-amd64").mkdir(parents=True)
    packages = subprocess.run(["apt-ftparchive", "packages", "pool"], cwd=path, check=True,
                              capture_output=True).stdout
    (path / "dists" / "stable" / "main" / "binary-amd64" / "Packages").write_bytes(packages)
    release = subprocess.run(["apt-ftparchive", "release", "dists/stable"], cwd=path, check=True,
                             capture_output=True).stdout
    (path / "dists" / "stable" / "Release").write_bytes(release)


@pytest.mark.skipif(not shutil.which("createrepo_c") or not shutil.which("apt-ftparchive"),
                    reason="needs createrepo_c and apt-ftparchive (scripts/bootstrap.sh)")
def test_list_local_repos(ds, tmp_path):
    mirror = tmp_path / "mirror"
    make_yum_repo(mirror / YUM)
    make_apt_repo(mirror / APT)
    make_yum_repo(mirror / ARM)
    # Incomplete copies and an image repository are not listed.
    (mirror / "r/x/half-1.0-amd64_acme_linux_8-yum/repodata").mkdir(parents=True)
    (mirror / "r/x/halfapt-1.0-amd64_acme_linux_8-apt/dists").mkdir(parents=True)
    (mirror / "r/x/img-1.0-amd64_acme_linux_8-docker").mkdir(parents=True)
    (mirror / "r/x/img-1.0-amd64_acme_linux_8-docker/image_list.json").write_text("{}")
    res = ds.run("list", "local", "repos", "--path", str(mirror), "extra", "--debug")
    assert res.code == 0, res
    assert lines(res.out) == [YUM, APT, ARM]
    assert f"skipping incomplete repository: {mirror}/r/x/half-1.0-amd64_acme_linux_8-yum/repodata" \
        in res.err
    res = ds.run("list", "local", "repos", "--path", str(mirror), "--type", "apt")
    assert (res.code, res.out) == (0, APT + "\n"), res
    res = ds.run("list", "local", "repos", "--path", str(mirror), "--platform", "arm64-acme-linux-9")
    assert (res.code, res.out) == (0, ARM + "\n"), res
    res = ds.run("list", "local", "repos", "--path", str(mirror), "--type", "docker")
    assert_error(res, "No repositories match current filter, available repo types: apt, yum")
    # Environment variables in the path are expanded.
    res = ds.run("list", "local", "repos", "--path", "$MIRROR_ROOT/mirror",
                 env={"MIRROR_ROOT": str(tmp_path)})
    assert lines(res.out) == [YUM, APT, ARM], res
    empty = tmp_path / "empty"
    empty.mkdir()
    assert_error(ds.run("list", "local", "repos", "--path", str(empty)),
                 "No repositories match current filter")
    res = ds.run("list", "local", "repos", "--path", str(tmp_path / "missing"))
    assert res.code == 255 and "no such file or directory" in res.out.lower(), res


def deployment_assets(path, name, version, release):
    """A deployment-assets archive whose cadence description names one release."""
    src = path.parent / (path.name + ".d")
    desc = src / "zav-bases" / ".orchestration" / "cadence.yaml"
    desc.parent.mkdir(parents=True)
    desc.write_text("apiVersion: v1\nkind: Cadence\nmetadata:\n  name: c\n"
                    f"spec:\n  displayName: d\n  name: {name}\n  version: \"{version}\"\n"
                    f"  release: \"{release}\"\n")
    subprocess.run(["tar", "-czf", str(path), "-C", str(src), "zav-bases"], check=True)
    return path


@pytest.mark.skipif(not shutil.which("createrepo_c"), reason="needs createrepo_c")
def test_deployment_assets_and_type_select_the_repositories_to_mirror(ds, server, order_dir,
                                                                      tmp_path):
    prefix, root = order_dir
    cadence_order(root)
    for ref in (YUM, ARM, TOOL):
        make_yum_repo(root / ref)
    archive = deployment_assets(tmp_path / "assets.tar.gz", "stable", "2024.03", "2024.1")
    mirror = tmp_path / "m"
    res = ds.run("mirror", "metadata", *server.remote_args(prefix, mirror), "--type", "yum",
                 "--deployment-assets", str(archive))
    assert res.code == 0, res
    # Release 2024.1 of stable 2024.03 holds ARM (yum) and APT; the type keeps ARM only.
    assert (mirror / ARM / "repodata" / "repomd.xml").exists()
    assert not (mirror / YUM).exists() and not (mirror / TOOL).exists() and not (mirror / APT).exists()
    assert (mirror / "cadences" / "stable-2024.03" / "2024.1.json").exists()
    assert not (mirror / "cadences" / "stable-2024.09.json").exists()
    # The archive cannot be combined with an explicit cadence.
    res = ds.run("mirror", "metadata", *server.remote_args(prefix, mirror), "--cadence",
                 "stable-2024.03", "--deployment-assets", str(archive))
    assert_error(res, "the --deployment-assets flag can not be used in conjunction with the "
                      "--cadence and/or --release flags")
