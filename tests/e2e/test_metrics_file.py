"""The metrics file of the mirror commands for the node exporter's textfile
collector: written at the end of every run, also a failed or an interrupted
one, each file accepted by `promtool check metrics`, and the time of the last
successful run kept over failed runs. Against nginx with mutual TLS."""
import os
import re
import signal
import stat
import subprocess

from support.cli import binary, signal_when
from support.mirror_repos import SyntheticYum, file_appears
from support.orders import SLOW_PREFIX, v2_order
from support.registry.image_world import APPS, fresh_prefix, image_world, image_world_module  # noqa: F401

A = "r/x/a-1.0-amd64_acme_linux_8-yum"
B = "r/x/b-1.0-amd64_acme_linux_8-yum"
BIG = "r/x/big-1.0-amd64_acme_linux_8-yum"
Z = "r/x/z-1.0-amd64_acme_linux_8-yum"  # sorted last: the run reaches it after the others
NGINX_EXTRA_CONF = SLOW_PREFIX  # the server fixture serves /slow/ slowly

SAMPLE = re.compile(r'^([a-z_]+)\{(.*)\} (\S+)$')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def synthetic(root, packages):
    repo = SyntheticYum(root)
    for (name, version), content in packages.items():
        repo.add(name, version, content)
    repo.write()


def checked(path, mirror, command="mirror"):
    """The samples of the metrics file at `path`, after promtool accepted it:
    {(name, ((label, value), ...)): value}, every sample labelled with the
    command and the mirror directory (which are left out)."""
    with open(path, "rb") as text:
        res = subprocess.run(["promtool", "check", "metrics"], stdin=text, capture_output=True,
                             text=True, timeout=60)
    assert (res.returncode, res.stdout + res.stderr) == (0, ""), path.read_text()
    samples = {}
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            continue
        name, labels, value = SAMPLE.match(line).groups()
        pairs = dict(LABEL.findall(labels))
        assert (pairs.pop("command"), pairs.pop("directory")) == (command, str(mirror)), line
        samples[(name, tuple(sorted(pairs.items())))] = float(value)
    return samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def outcome(samples):
    return [o for o in ("ok", "failed", "interrupted")
            if value(samples, "depotsync_last_run_outcome", outcome=o) == 1]


def test_success_failure_and_the_kept_last_success(ds, server, tmp_path):
    order = server.docroot / "met"
    v2_order(order, [A, B])
    synthetic(order / A, {("p", "1.0"): b"1" * 3000, ("p", "2.0"): b"2" * 2000,
                          ("q", "1.0"): b"q" * 10})
    synthetic(order / B, {("b", "1.0"): b"b" * 100})
    mirror, metrics = tmp_path / "mirror", tmp_path / "textfile" / "depotsync.prom"
    args = ["mirror", "--no-progress", *server.remote_args("met", mirror)]

    # The configuration key, as a cron job's configuration file would set it.
    ds.write_config(f"metrics-file: {metrics}\n")
    res = ds.run(*args, timeout=120)
    assert res.code == 0, res.err
    first = checked(metrics, mirror)
    assert outcome(first) == ["ok"]
    end = value(first, "depotsync_last_run_end_timestamp_seconds")
    start = value(first, "depotsync_last_run_start_timestamp_seconds")
    assert value(first, "depotsync_last_success_timestamp_seconds") == end >= start
    assert value(first, "depotsync_last_run_duration_seconds") >= 0
    assert value(first, "depotsync_last_run_repositories", status="mirrored") == 2
    assert value(first, "depotsync_repository_status", repository=A, status="mirrored") == 1
    # Three packages and the primary file.
    assert value(first, "depotsync_repository_fetched_files", repository=A) == 4
    assert value(first, "depotsync_repository_fetched_bytes", repository=A) > 5010
    assert stat.S_IMODE(metrics.stat().st_mode) == 0o644

    # Only the newest versions: a run that fetches the new p removes the two
    # older package files, and counts their bytes.
    synthetic(order / A, {("p", "1.0"): b"1" * 3000, ("p", "2.0"): b"2" * 2000,
                          ("p", "3.0"): b"3" * 500, ("q", "1.0"): b"q" * 10})
    res = ds.run(*args, "--latest", "--remove-old", "--metrics-file", str(metrics), timeout=120)
    assert res.code == 0, res.err
    second = checked(metrics, mirror)
    assert value(second, "depotsync_repository_removed_files", repository=A) == 2
    assert value(second, "depotsync_repository_removed_bytes", repository=A) == 5000
    # The new p and the new primary file.
    assert value(second, "depotsync_repository_fetched_files", repository=A) == 2
    # q was there: a file and the size its index states.
    assert value(second, "depotsync_repository_reused_files", repository=A) == 1
    assert value(second, "depotsync_repository_reused_bytes", repository=A) == 10
    assert value(second, "depotsync_repository_status", repository=B, status="unchanged") == 1
    last_success = value(second, "depotsync_last_success_timestamp_seconds")
    assert last_success > value(first, "depotsync_last_success_timestamp_seconds")

    v2_order(order, [A, B, Z])  # Z has no files: its repomd.xml is a 404
    res = ds.run(*args, "--metrics-file", str(metrics), timeout=120)
    assert res.code == 255, res.err
    failed = checked(metrics, mirror)
    assert outcome(failed) == ["failed"]
    assert value(failed, "depotsync_last_success_timestamp_seconds") == last_success
    assert value(failed, "depotsync_last_run_end_timestamp_seconds") > last_success
    assert value(failed, "depotsync_last_run_repositories", status="failed") == 1
    assert value(failed, "depotsync_last_run_repositories", status="unchanged") == 1
    assert value(failed, "depotsync_repository_status", repository=Z, status="failed") == 1
    # Without --latest the two older files of p are wanted again.
    assert value(failed, "depotsync_repository_status", repository=A, status="mirrored") == 1
    assert value(failed, "depotsync_repository_fetched_files", repository=A) == 2
    assert value(failed, "depotsync_repository_fetched_bytes", repository=A) == 5000
    # Failing again keeps the same time; the file never leaves a temporary beside it.
    assert ds.run(*args, "--metrics-file", str(metrics), timeout=120).code == 255
    assert value(checked(metrics, mirror), "depotsync_last_success_timestamp_seconds") == last_success
    assert os.listdir(metrics.parent) == ["depotsync.prom"]


def test_an_interrupted_run_writes_its_metrics_and_keeps_the_last_success(ds, server, tmp_path):
    order = server.docroot / "slow" / "met"
    v2_order(order, [A, BIG])
    synthetic(order / A, {("small", "1.0"): b"s" * 1000})
    synthetic(order / BIG, {("big", "1.0"): os.urandom(24 << 20)})
    mirror, metrics = tmp_path / "mirror", tmp_path / "depotsync.prom"
    remote = server.remote_args("slow/met", mirror)

    res = ds.run("mirror", "--no-progress", "-t", "yum", "-r", A, "--metrics-file", str(metrics),
                 *remote, timeout=120)
    assert res.code == 0, res.err
    last_success = value(checked(metrics, mirror), "depotsync_last_success_timestamp_seconds")

    proc = subprocess.Popen([binary(), "mirror", "--no-progress", "--metrics-file", str(metrics),
                             *remote], env=ds.env, cwd=ds.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, err = signal_when(proc, lambda: file_appears(mirror / BIG, "big-1.0-1.noarch.rpm"),
                         signal.SIGINT)
    assert proc.returncode == 1, err
    samples = checked(metrics, mirror)
    assert outcome(samples) == ["interrupted"]
    assert value(samples, "depotsync_last_success_timestamp_seconds") == last_success
    assert value(samples, "depotsync_repository_status", repository=A, status="unchanged") == 1
    assert value(samples, "depotsync_repository_status", repository=BIG, status="failed") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["depotsync.prom", "home", "mirror"]


def test_image_runs_write_metrics_per_image(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    metrics, command = tmp_path / "images.prom", "mirror registry image"
    web, db = f"{APPS}/web:1.10.0-1.1", f"{APPS}/db:2.1.0-1.1"
    world.dest_front.fault("status", "PUT", f"^/v2/{prefix}/{APPS}/db/manifests/", times=None,
                           status=500)
    args = ("mirror registry image web db", out, "--no-progress", "--metrics-file", str(metrics))

    assert world.run(ds, *args, dest=prefix).code == 255
    first = checked(metrics, out, command)
    assert outcome(first) == ["failed"]
    assert value(first, "depotsync_last_success_timestamp_seconds") == 0
    by_image = {dict(labels)["image"].split("/", 1)[1]: v for (name, labels), v in first.items()
                if name == "depotsync_image_status" and dict(labels)["status"] == "failed"}
    assert by_image == {web: 0, db: 1}
    pushed = {dict(labels)["image"].split("/", 1)[1]: v for (name, labels), v in first.items()
              if name == "depotsync_image_pushed_blobs"}
    assert pushed[web] > 0

    world.reset()
    assert world.run(ds, *args, dest=prefix).code == 0
    second = checked(metrics, out, command)
    assert outcome(second) == ["ok"]
    assert value(second, "depotsync_last_success_timestamp_seconds") == \
        value(second, "depotsync_last_run_end_timestamp_seconds")
    assert value(second, "depotsync_last_run_images", status="unchanged") == 1
    assert value(second, "depotsync_last_run_images", status="mirrored") == 1
