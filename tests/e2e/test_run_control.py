"""How a run ends when its surroundings give way, against nginx with mutual TLS:
latest-only cleanup never removes a file a kept package uses, a console whose
reader went away neither ends nor spoils a mirror run, SIGTERM ends a run like
an interrupt, and mirror diff needs local repositories of the type."""
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from support.cli import binary, signal_when
from support.mirror_repos import SyntheticYum, file_appears, real_yum, temp_files, tree_digests
from support.orders import SLOW_PREFIX, v2_order

SYN = "r/x/syn-1.0-amd64_acme_linux_8-yum"
YUM = "r/x/base-1.0-amd64_acme_linux_8-yum"
NGINX_EXTRA_CONF = SLOW_PREFIX  # the server fixture serves /slow/ slowly


def test_cleanup_keeps_a_file_that_the_newest_version_shares(ds, server, tmp_path):
    order = server.docroot / "shared"
    v2_order(order, [SYN])
    repo = SyntheticYum(order / SYN)
    # The index still lists the old version at the location the new one now holds.
    repo.add("tool", "1.0", b"tool one", location="Packages/tool.rpm")
    repo.add("tool", "2.0", b"tool two", location="Packages/tool.rpm")
    repo.add("lib", "1.0", b"lib one")
    repo.add("lib", "2.0", b"lib two")
    repo.write()
    mirror = tmp_path / "mirror"
    res = ds.run("mirror", "--no-progress", "--latest", "--remove-old", "--debug",
                 *server.remote_args("shared", mirror), timeout=120)
    assert res.code == 0, res.err
    packages = mirror / SYN / "Packages"
    assert (packages / "tool.rpm").read_bytes() == b"tool two"
    assert sorted(p.name for p in packages.iterdir()) == ["lib-2.0-1.noarch.rpm", "tool.rpm"]
    res = ds.run("verify", "--latest", "--path", str(mirror))
    assert res.code == 0, res.err


@pytest.fixture
def order_yum(server):
    order = server.docroot / "closed"
    if not (order / YUM).exists():
        v2_order(order, [YUM])
        real_yum(order / YUM)
    return order


SHELL_FORMS = {
    "head -1": 'set -o pipefail; "$@" 2>&1 | head -1 >/dev/null',
    "closed descriptors": '"$@" >&- 2>&-',
}


@pytest.mark.parametrize("console", ["reader gone before the run", *SHELL_FORMS])
def test_closed_console_neither_ends_nor_spoils_the_run(ds, server, order_yum, tmp_path, console):
    mirror = tmp_path / "mirror"
    # Bars are on (no --no-progress): their final line is written at the end of
    # every repository, after its downloads and before its commit.
    cmd = [binary(), "mirror", *server.remote_args("closed", mirror)]
    if console in SHELL_FORMS:
        proc = subprocess.run(["bash", "-c", SHELL_FORMS[console], "bash", *cmd], env=ds.env,
                              cwd=ds.home, timeout=120)
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.run(cmd, env=ds.env, cwd=ds.home, stdout=write_end, stderr=write_end,
                              timeout=120)
        os.close(write_end)
    assert proc.returncode == 0
    assert tree_digests(order_yum / YUM) == tree_digests(mirror / YUM)
    assert temp_files(mirror) == []
    # The log file still got what the console could not take, and nothing else:
    # every line is in the file's own format.
    log = ds.log_file.read_text()
    assert f"Mirroring 1/1 {YUM}" in log
    assert all(" \u25b6 " in line for line in log.splitlines()), log


def test_listing_into_a_closed_output_fails_without_a_crash(ds, order_yum, tmp_path):
    mirror = tmp_path / "mirror"
    shutil.copytree(order_yum / YUM, mirror / YUM)
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.run([binary(), "list", "local", "repos", "--path", str(mirror)],
                          env=ds.env, cwd=ds.home, stdout=write_end, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    os.close(write_end)
    assert proc.returncode == 255, proc.stderr
    assert proc.stderr == "Error: standard output could not be written\n"


def test_sigterm_ends_the_run_like_an_interrupt(ds, server, tmp_path):
    order = server.docroot / "slow"
    v2_order(order, [SYN])
    repo = SyntheticYum(order / SYN)
    repo.add("small", "1.0", b"s" * 1000)
    repo.add("big", "1.0", os.urandom(24 << 20))
    repo.write()
    mirror = tmp_path / "mirror"
    proc = subprocess.Popen([binary(), "mirror", "--no-progress",
                             *server.remote_args("slow", mirror)], env=ds.env, cwd=ds.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, err = signal_when(proc, lambda: file_appears(mirror, "big-1.0-1.noarch.rpm"), signal.SIGTERM)
    assert proc.returncode == 1, err
    assert "Received signal terminated; aborting\n" in err
    assert err.endswith("Mirror interrupted by signal\n"), err
    # Nothing of the repository's index was committed, no temporary file is left.
    assert not (mirror / SYN / "repodata/repomd.xml").exists()
    assert not (mirror / SYN / "Packages/big-1.0-1.noarch.rpm").exists()
    assert temp_files(mirror) == []


def test_diff_needs_local_repositories_of_the_type(ds, server, order_yum, tmp_path):
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    args = server.remote_args("closed", mirror)
    res = ds.run("mirror", "diff", *args)
    assert res.code == 255
    assert "Error: No repositories match current filter\n" in res.err
    assert res.out == "No repositories match current filter\n"

    assert ds.run("mirror", "--no-progress", *args, timeout=120).code == 0
    res = ds.run("mirror", "diff", *args, "--type", "apt")
    assert res.code == 255
    assert res.out == "No repositories match current filter, available repo types: yum\n"
    res = ds.run("mirror", "diff", *args, "--type", "yum")
    assert (res.code, res.out) == (0, f"Repository {YUM}: no new packages found\n"), res.err
