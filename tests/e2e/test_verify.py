"""The verify command on mirrors made by the mirror command from nginx with
mutual TLS: a complete mirror verifies silently (exit status 0), a truncated
and a deleted package are printed (exit status 2, one final Error line), named
repositories are checked exactly, an image-list repository is checked blob by
blob, and an interrupt ends the run with its own message."""
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from support.cli import Depotsync, binary
from support.mirror_repos import SyntheticYum, image_list_repo, real_apt, real_yum
from support.orders import v2_order

YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
APT = "r/x/base-1.0-amd64_acme_linux_8-apt"
OTHER = "r/x/tool-2.0-amd64_acme_linux_9-yum"


@pytest.fixture(scope="module")
def mirrored(server, tmp_path_factory):
    """A pristine mirror of an order with two yum and one apt repository."""
    order = server.docroot / "verify"
    v2_order(order, [YUM, APT, OTHER])
    real_yum(order / YUM)
    real_yum(order / OTHER)
    real_apt(order / APT)
    mirror = tmp_path_factory.mktemp("pristine") / "mirror"
    res = Depotsync(tmp_path_factory.mktemp("home")).run(
        "mirror", "--no-progress", *server.remote_args("verify", mirror), timeout=300)
    assert res.code == 0, res.err
    return mirror


@pytest.fixture
def mirror(mirrored, tmp_path):
    copy = tmp_path / "mirror"
    subprocess.run(["cp", "-a", str(mirrored), str(copy)], check=True)
    return copy


def info_lines(err, word):
    return sorted(re.findall(rf"^Repository (\S+): {word}$", err, re.M))


def test_complete_mirror_verifies_silently(ds, mirror):
    res = ds.run("verify", "--path", str(mirror), "--workers", "2")
    assert res.code == 0, res.err
    assert res.out == ""
    assert info_lines(res.err, "verified") == sorted([YUM, APT, OTHER])
    assert info_lines(res.err, "failed") == []
    assert all(f"Verifying {i}/3 {p}\n" in res.err
               for i, p in enumerate(sorted([YUM, APT, OTHER]), 1)), res.err
    assert "Failed to verify" not in res.err


def test_truncated_and_deleted_packages_are_printed(ds, mirror):
    rpm = next((mirror / YUM / "Packages").glob("tool-1.0*.rpm"))
    deb = next((mirror / APT / "pool").rglob("hello_1.0-1_amd64.deb"))
    with open(rpm, "r+b") as f:
        f.truncate(os.path.getsize(rpm) // 2)
    deb.unlink()
    res = ds.run("verify", "--path", str(mirror))
    assert res.code == 2, res.err
    assert res.err.endswith("verification failed for 2 files\n"), res.err
    assert "Usage:" not in res.err
    assert sorted(res.out.splitlines()) == sorted([
        str(rpm.relative_to(mirror / YUM)), str(deb.relative_to(mirror / APT))])
    assert info_lines(res.err, "failed") == sorted([YUM, APT])
    assert info_lines(res.err, "verified") == [OTHER]
    assert res.err.count("Failed to verify") == 2
    # Both are older versions: a latest-only check does not look at them.
    res = ds.run("verify", "--path", str(mirror), "--latest")
    assert res.code == 0 and res.out == "", res.err
    assert info_lines(res.err, "verified") == sorted([YUM, APT, OTHER])


def test_no_progress_draws_no_bar(ds, mirror):
    """Without a terminal a bar still ends with its final line; --no-progress (or its
    variable) leaves only the log lines."""
    bar = re.compile(r"^\S+ \S+ / \S+ \S+ \[=*\] 100\.00% ", re.M)
    shown = ds.run("verify", "--path", str(mirror))
    assert shown.code == 0, shown.err
    assert len(bar.findall(shown.err)) == 3, shown.err
    for hidden in (ds.run("verify", "--path", str(mirror), "--no-progress"),
                   ds.run("verify", "--path", str(mirror),
                          env={"ZAV_DEPOTSYNC_NO-PROGRESS": "true"})):
        assert hidden.code == 0, hidden.err
        assert not bar.findall(hidden.err), hidden.err
        assert info_lines(hidden.err, "verified") == sorted([YUM, APT, OTHER])


def test_named_repositories_are_checked_exactly(ds, mirror):
    deb = next((mirror / APT / "pool").rglob("tool_1.5_all.deb"))
    deb.write_bytes(b"not the package")
    # Neither the type nor the platform of the named repository matches: it is checked anyway.
    res = ds.run("verify", "--path", str(mirror), "--repo", APT, "--type", "yum",
                 "--platform", "amd64-acme-linux-9")
    assert res.code == 2, res.err
    assert res.err.endswith("verification failed for 1 file\n"), res.err
    assert res.out == str(deb.relative_to(mirror / APT)) + "\n"
    assert "Verifying 1/1 " + APT in res.err
    assert info_lines(res.err, "failed") == [APT] and info_lines(res.err, "verified") == []
    # Filters without names: only the matching local repositories.
    res = ds.run("verify", "--path", str(mirror), "--platform", "amd64-acme-linux-9")
    assert res.code == 0 and res.out == ""
    assert info_lines(res.err, "verified") == [OTHER]
    res = ds.run("verify", "--path", str(mirror), "--type", "apt")
    assert res.code == 2
    assert res.out.splitlines() == [str(deb.relative_to(mirror / APT))]
    # A named repository of an unknown type is skipped with a Warning.
    odd = "r/x/odd-1.0-amd64_acme_linux_8-foo"
    res = ds.run("verify", "--path", str(mirror), "--repo", odd, "--repo", YUM)
    assert res.code == 0, res.err
    assert f"skipping {odd} due to invalid repository type foo" in res.err
    assert info_lines(res.err, "verified") == [YUM]


IMG = "r/x/img-1.0-amd64_acme_linux_8-docker"
DOCKER_ON = {"ZAV_DEPOTSYNC_ENABLE_DOCKER": "1"}


@pytest.fixture(scope="module")
def image_mirrored(server, tmp_path_factory):
    """A pristine mirror of an image-list repository: two versions of one image
    sharing their base layer. Returns the mirror and the blob paths by content."""
    order = server.docroot / "verify_img"
    v2_order(order, [IMG])
    blobs = image_list_repo(order / IMG, "app", [
        ("1.0.0-1.0", b"config one", [b"base layer", b"layer one"]),
        ("1.0.1-1.0", b"config two", [b"base layer", b"layer two"])])
    mirror = tmp_path_factory.mktemp("pristine_img") / "mirror"
    res = Depotsync(tmp_path_factory.mktemp("home")).run(
        "mirror", "--no-progress", *server.remote_args("verify_img", mirror), env=DOCKER_ON,
        timeout=300)
    assert res.code == 0, res.err
    return mirror, blobs


def test_image_list_repository_is_verified_blob_by_blob(ds, image_mirrored, tmp_path):
    pristine, blobs = image_mirrored
    mirror = tmp_path / "mirror"
    subprocess.run(["cp", "-a", str(pristine), str(mirror)], check=True)
    res = ds.run("verify", "--path", str(mirror), "--repo", IMG, env=DOCKER_ON)
    assert res.code == 0, res.err
    assert res.out == "" and info_lines(res.err, "verified") == [IMG]
    assert "Multiple entries" not in res.err and "unsafe" not in res.err, res.err

    # One damaged blob, shared by both versions: named once, status 2.
    (mirror / IMG / blobs[b"base layer"]).write_bytes(b"not the layer")
    res = ds.run("verify", "--path", str(mirror), "--repo", IMG, env=DOCKER_ON)
    assert res.code == 2, res.err
    assert res.out == blobs[b"base layer"] + "\n"
    assert info_lines(res.err, "failed") == [IMG]
    assert res.err.endswith("verification failed for 1 file\n"), res.err


def test_nothing_to_verify_fails(ds, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    res = ds.run("verify", "--path", str(empty))
    assert res.code == 255
    assert "Error: No repositories match current filter" in res.err
    res = ds.run("verify", "--path", str(tmp_path / "missing"))
    assert res.code == 255 and "Error: " in res.err


def test_interrupt_ends_with_its_own_message(ds, tmp_path):
    """One package file is a pipe fed slowly: verification is in progress when
    the interrupt arrives, and stops between two reads."""
    root = tmp_path / "mirror" / YUM
    repo = SyntheticYum(root)
    location = repo.add("slow", "1.0", b"x" * 1024)
    repo.write()
    pipe = root / location
    pipe.unlink()
    os.mkfifo(pipe)
    opened, stop = threading.Event(), threading.Event()

    def feed():
        try:
            with open(pipe, "wb", buffering=0) as w:
                opened.set()
                while not stop.is_set():
                    w.write(b"y" * 512)
                    time.sleep(0.02)
        except (BrokenPipeError, OSError):
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    proc = subprocess.Popen([binary(), "verify", "--path", str(tmp_path / "mirror")], env=ds.env,
                            cwd=ds.home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert opened.wait(20), "verify never opened the package file"
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        stop.set()
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1, err
    assert err.endswith("Verify interrupted by signal\n"), err
    assert "Mirror interrupted by signal" not in err
    assert out == ""
