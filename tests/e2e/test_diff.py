"""mirror diff against nginx with mutual TLS, before and after a mirror run,
and the hidden mirror diff metadata over dated copies of a mirror made by the
mirror command while the upstream repositories changed."""
import json
import shutil
import subprocess
from pathlib import Path

from support.mirror_repos import real_apt, real_yum, tree_digests
from support.orders import v2_order

YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
TOOL10 = "tool-1.0-1.noarch.rpm"


def package_files(root: Path):
    return sorted(p.name for p in root.rglob("*") if p.suffix in (".rpm", ".deb"))


def diff_blocks(out):
    """Repository path -> (status, [new package names]) from the mirror diff output."""
    blocks, current = {}, None
    for line in out.splitlines():
        if line.startswith("Repository "):
            path, status = line[len("Repository "):].split(": ", 1)
            current = blocks[path] = (status, [])
        else:
            assert line.startswith("New package: "), line
            current[1].append(line[len("New package: "):])
    return blocks


def reindex_without(repo: Path, names):
    for name in names:
        (repo / "Packages" / name).unlink()
    shutil.rmtree(repo / "repodata")
    subprocess.run(["createrepo_c", "--quiet", "--no-database", "--general-compress-type=gz",
                    "--revision", "43", str(repo)], check=True, capture_output=True)


def test_diff_before_and_after_a_mirror_run(ds, server, tmp_path):
    order = server.docroot / "before_after"
    v2_order(order, [YUM, APT])
    real_yum(order / YUM)
    real_apt(order / APT)
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    args = server.remote_args("before_after", mirror)

    # The empty mirror holds no local repository to compare with (an error, see
    # test_run_control); a named one needs none. The diff lists every package
    # file and leaves no file of the repository behind.
    res = ds.run("mirror", "diff", *args, "--repo", YUM, "--type", "yum")
    assert res.code == 0, res.err
    status, names = diff_blocks(res.out)[YUM]
    assert (status, sorted(names)) == ("new packages found", package_files(order / YUM))
    assert res.out.count("Repository ") == 1
    assert not (mirror / YUM).exists()

    res = ds.run("mirror", *args, "--no-progress")
    assert res.code == 0, res.err
    res = ds.run("mirror", "diff", *args)
    assert res.code == 0, res.err
    assert sorted(res.out.splitlines()) == sorted(
        f"Repository {p}: no new packages found" for p in (YUM, APT))
    assert res.err == f"Starting diff process\nDiffing 1/2 {APT}\nDiffing 2/2 {YUM}\nDone\n"

    # One package file lost locally: exactly that one is new again, for a named repository too.
    lost = next((mirror / APT / "pool").rglob("tool_1.5_all.deb"))
    lost.unlink()
    res = ds.run("mirror", "diff", *args, "--repo", APT, "--type", "apt")
    assert res.code == 0, res.err
    assert res.out == f"Repository {APT}: new packages found\nNew package: tool_1.5_all.deb\n"
    res = ds.run("mirror", "diff", *args, "--type", "yum")
    assert res.out == f"Repository {YUM}: no new packages found\n"


def test_named_repositories_need_a_type(ds, server, tmp_path):
    v2_order(server.docroot / "named", [YUM])
    res = ds.run("mirror", "diff", *server.remote_args("named", tmp_path / "m"), "--repo", YUM)
    assert res.code == 255
    assert "Error: please specify repository type with -t yum or -t apt\n" in res.err


def test_diff_metadata_over_dated_copies(ds, server, tmp_path):
    order = server.docroot / "dated"
    v2_order(order, [YUM])
    real_yum(order / YUM)
    pristine = tmp_path / "pristine"
    shutil.copytree(order / YUM, pristine)
    copies = tmp_path / "copies"

    def mirror_into(name):
        res = ds.run("mirror", *server.remote_args("dated", copies / name), "--no-progress")
        assert res.code == 0, res.err
        return str(copies / name)

    a = mirror_into("2024-01-01")
    reindex_without(order / YUM, [TOOL10])
    b = mirror_into("2024-02-01")
    shutil.rmtree(order / YUM)
    shutil.copytree(pristine, order / YUM)
    v2_order(order, [YUM, APT])
    real_apt(order / APT)
    c = mirror_into("2024-03-01")
    d = str(copies / "2024-04-01")
    shutil.copytree(c, d)
    results = tmp_path / "results"
    results.mkdir()

    res = ds.run("mirror", "diff", "metadata", "-p", f"{a},{b}", "-p", c, "--results-path",
                 str(results))
    assert res.code == 0, res.err
    assert sorted(p.name for p in results.iterdir()) == [
        "2024-01-01--2024-02-01.json", "2024-02-01--2024-03-01.json"]
    ab = (results / "2024-01-01--2024-02-01.json").read_text()
    assert ab == json.dumps({"repos": [{"source": a, "dest": b, "name": YUM, "added": {},
                                        "removed": {"tool": "Packages/" + TOOL10}}]},
                            separators=(",", ":")) + "\n"
    bc = json.loads((results / "2024-02-01--2024-03-01.json").read_text())
    by_name = {r["name"]: r for r in bc["repos"]}
    assert by_name[YUM]["added"] == {"tool": "Packages/" + TOOL10} and by_name[YUM]["removed"] == {}
    # The repository new in the later copy: all of its packages added, one per name.
    assert set(by_name[APT]["added"]) == {"hello", "tool"} and by_name[APT]["removed"] == {}
    assert f"diffing 2024-01-01:{YUM.rsplit('/', 1)[1]} -> 2024-02-01:" in res.err
    assert f"removed {TOOL10}" in res.err

    res = ds.run("mirror", "diff", "metadata", "-p", c, "-p", d, "--results-path", str(results))
    assert res.code == 0, res.err
    assert (results / "2024-03-01--2024-04-01.json").read_text() == '{"repos":null}\n'
    # Without a results path the differences are only logged.
    before = tree_digests(copies)
    res = ds.run("mirror", "diff", "metadata", "-p", a, "-p", b)
    assert res.code == 0 and f"removed {TOOL10}" in res.err
    assert tree_digests(copies) == before and len(list(results.iterdir())) == 3

    res = ds.run("mirror", "diff", "metadata", "-p", a)
    assert res.code == 255 and "Error: must specify at least two paths\n" in res.err
