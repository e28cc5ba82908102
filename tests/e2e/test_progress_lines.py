"""Progress of a run whose standard error is no terminal, against nginx with
mutual TLS: the run reports status lines through the log at its fixed interval
(10 s) while it transfers, and none with --no-progress."""
import os
import re
import subprocess

import pytest

from support.cli import binary
from support.mirror_repos import SyntheticYum
from support.orders import SLOW_PREFIX, MtlsServer, v2_order

REPO = "r/x/big-1.0-amd64_acme_linux_8-yum"
LINE = re.compile(r"^progress: ([\d,]+) of ([\d,]+) files, (\S+ \S+) of (\S+ \S+), \S+ \S+/s$",
                  re.M)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    # 3 MiB at 256 KiB/s: a transfer of about 12 s, longer than one interval.
    srv = MtlsServer(tmp_path_factory.mktemp("nginx"), extra_conf=SLOW_PREFIX)
    v2_order(srv.docroot / "slow", [REPO])
    yum = SyntheticYum(srv.docroot / "slow" / REPO)
    yum.add("small", "1.0", b"s" * 1000)
    yum.add("big", "1.0", os.urandom(3 << 20))
    yum.write()
    yield srv
    srv.stop()


def test_status_lines_in_the_log_unless_no_progress(ds, server, tmp_path):
    runs = {}
    # Both runs at once: each lasts longer than one interval.
    for name, extra in (("shown", []), ("hidden", ["--no-progress"])):
        err = tmp_path / f"{name}.err"
        proc = subprocess.Popen([binary(), "mirror", "--workers", "2", *extra,
                                 *server.remote_args("slow", tmp_path / name)],
                                env=ds.env, cwd=ds.home, stdout=subprocess.DEVNULL,
                                stderr=err.open("w"))
        runs[name] = (proc, err)
    for name, (proc, err) in runs.items():
        assert proc.wait(timeout=120) == 0, err.read_text()

    shown = LINE.findall(runs["shown"][1].read_text())
    assert shown, runs["shown"][1].read_text()
    # The totals are the order's: two files of 3 MiB and 1000 B.
    for done, total, done_bytes, total_bytes in shown:
        assert total == "2" and total_bytes == "3.00 MiB", shown
        assert int(done) <= 2
    assert "progress: " in ds.log_file.read_text()
    assert "progress: " not in runs["hidden"][1].read_text()
