"""One run per mirror directory, against nginx with mutual TLS: of two mirror
runs on one directory the second ends at once with the holder's pid, a killed
run leaves no stale lock, --wait-lock waits for the holder (and an interrupt
ends the wait), the remote listings, which save the order's files in the mirror
directory, take the lock too, and commands that only read run beside a holder.
The lock file stays out of what the listings and verify report."""
import os
import signal
import subprocess
import time

import pytest

from support.cli import binary
from support.mirror_repos import SyntheticYum
from support.orders import SLOW_PREFIX, MtlsServer, v2_order

SLOW = "r/x/slow-1.0-amd64_acme_linux_8-yum"
FAST = "r/x/fast-1.0-amd64_acme_linux_8-yum"
LOCKED = "another depotsync run (pid {pid}) is using {dir}"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    # One package of 1 MiB at 256 KiB/s: a run holds its lock for about 4 s.
    srv = MtlsServer(tmp_path_factory.mktemp("nginx"), extra_conf=SLOW_PREFIX)
    for order, repo, size in (("slow", SLOW, 1 << 20), ("fast", FAST, 1000)):
        v2_order(srv.docroot / order, [repo])
        yum = SyntheticYum(srv.docroot / order / repo)
        yum.add("pkg", "1.0", os.urandom(size))
        yum.write()
    yield srv
    srv.stop()


def start(ds, server, order, mirror, *extra, stderr=subprocess.PIPE):
    return subprocess.Popen([binary(), "mirror", "--no-progress", *extra,
                             *server.remote_args(order, mirror)],
                            env=ds.env, cwd=ds.home, stdout=subprocess.PIPE, stderr=stderr,
                            text=True)


def wait_until(ready, what, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if ready():
            return
        time.sleep(0.02)
    raise AssertionError(f"never: {what}")


def holds_lock(proc, mirror):
    """Waits until `proc` has taken the lock of `mirror` (its pid is in the file)."""
    lock = mirror / ".depotsync.lock"
    wait_until(lambda: lock.exists() and lock.read_text() == f"{proc.pid}\n",
               f"pid {proc.pid} holds the lock")
    assert proc.poll() is None, "the run ended before it could be overlapped"


def test_second_of_two_runs_started_together_ends_at_once(ds, server, tmp_path):
    mirror = tmp_path / "mirror"
    runs = [start(ds, server, "slow", mirror) for _ in range(2)]
    results = [(p, *p.communicate(timeout=120)) for p in runs]
    winner = [r for r in results if r[0].returncode == 0]
    loser = [r for r in results if r[0].returncode == 255]
    assert len(winner) == 1 and len(loser) == 1, [(p.returncode, err) for p, _, err in results]
    message = LOCKED.format(pid=winner[0][0].pid, dir=mirror)
    assert loser[0][2] == message + "\n", loser[0][2]
    assert (mirror / SLOW / "Packages/pkg-1.0-1.noarch.rpm").exists()


def test_killed_run_leaves_no_stale_lock(ds, server, tmp_path):
    mirror = tmp_path / "mirror"
    killed = start(ds, server, "slow", mirror)
    holds_lock(killed, mirror)
    killed.kill()
    killed.wait()
    res = ds.run("mirror", "--no-progress", *server.remote_args("slow", mirror), timeout=120)
    assert res.code == 0, res.err
    assert "another depotsync run" not in res.err


def test_wait_lock_waits_for_the_holder_and_an_interrupt_ends_the_wait(ds, server, tmp_path):
    mirror = tmp_path / "mirror"
    holder = start(ds, server, "slow", mirror)
    holds_lock(holder, mirror)
    logs = [tmp_path / "waiting.err", tmp_path / "interrupted.err"]
    waiting, interrupted = [start(ds, server, "slow", mirror, "--wait-lock",
                                  stderr=log.open("w")) for log in logs]
    note = LOCKED.format(pid=holder.pid, dir=mirror) + ", waiting for it to end\n"
    wait_until(lambda: all(note in log.read_text() for log in logs), "both wait")
    interrupted.send_signal(signal.SIGINT)
    assert interrupted.wait(timeout=30) == 1
    assert logs[1].read_text().endswith("Mirror interrupted by signal\n")

    holder.communicate(timeout=120)
    assert holder.returncode == 0
    waiting.communicate(timeout=120)
    assert waiting.returncode == 0, logs[0].read_text()
    assert logs[0].read_text().count(note) == 1


def test_remote_listings_take_the_lock(ds, server, tmp_path):
    mirror = tmp_path / "mirror"
    holder = start(ds, server, "slow", mirror)
    holds_lock(holder, mirror)
    wait_until((mirror / "entitlements.json").exists, "the holder saved the order")
    saved = (mirror / "entitlements.json").stat().st_mtime_ns
    message = LOCKED.format(pid=holder.pid, dir=mirror) + "\n"
    for words in (["repos"], ["types"], ["packages"], ["repos", "size"],
                  ["docker", "login", "user"], ["docker", "tags"]):
        res = ds.run("list", "remote", *words, *server.remote_args("slow", mirror))
        assert (res.code, res.out, res.err) == (255, "", message), (words, res.err)
    assert (mirror / "entitlements.json").stat().st_mtime_ns == saved
    waiting = ds.run("list", "remote", "repos", "--wait-lock", *server.remote_args("slow", mirror),
                     timeout=120)
    assert holder.poll() is not None, "the listing ran beside the holder"
    assert holder.wait() == 0
    assert (waiting.code, waiting.out) == (0, f"{SLOW}\n"), waiting.err


def test_reading_commands_run_beside_a_holder_and_ignore_the_lock_file(ds, server, tmp_path):
    mirror = tmp_path / "mirror"
    res = ds.run("mirror", "--no-progress", *server.remote_args("fast", mirror), timeout=120)
    assert res.code == 0, res.err
    holder = start(ds, server, "slow", mirror)
    holds_lock(holder, mirror)
    listed = ds.run("list", "local", "repos", "--path", str(mirror))
    assert (listed.code, listed.out) == (0, f"{FAST}\n"), listed.err
    verified = ds.run("verify", "--path", str(mirror))
    assert verified.code == 0, verified.err
    assert holder.poll() is None, "the holder ended before the readers ran"
    holder.communicate(timeout=120)
    assert holder.returncode == 0

    verified = ds.run("verify", "--path", str(mirror))
    assert verified.code == 0, verified.err
    assert verified.out == ""
    assert f"Repository {SLOW}: verified" in verified.err
    assert ".depotsync.lock" not in verified.err
