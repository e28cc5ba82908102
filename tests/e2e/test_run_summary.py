"""The run summary of the mirror commands: the Info lines at the end of a run
and the JSON file of --summary-json, written whatever the run's outcome, while
the exit status stays the run's own. Against nginx with mutual TLS for the
package repositories and the registry world for the images."""
import json
import os
import signal
import subprocess

import pytest

from support.cli import binary, signal_when
from support.mirror_repos import SyntheticYum, file_appears
from support.orders import SLOW_PREFIX, v2_order
from support.registry.image_world import APPS, fresh_prefix, image_world, image_world_module  # noqa: F401

A = "r/x/a-1.0-amd64_acme_linux_8-yum"
B = "r/x/b-1.0-amd64_acme_linux_8-yum"
DOCKER = "r/x/img-1.0-amd64_acme_linux_8-docker"
Z = "r/x/z-1.0-amd64_acme_linux_8-yum"  # sorted last: the run reaches it after the others
NGINX_EXTRA_CONF = SLOW_PREFIX  # the server fixture serves /slow/ slowly


def synthetic(root, packages):
    repo = SyntheticYum(root)
    for name, content in packages.items():
        repo.add(name, "1.0", content)
    repo.write()


def records(doc, key="repositories"):
    return {r["name"]: r for r in doc[key]}


def summary_lines(text):
    """The summary lines of console output or of the log file (prefix dropped)."""
    return [line[line.index("Summary: "):] for line in text.splitlines() if "Summary: " in line]


def test_summary_names_the_failed_repository_and_a_second_run_fetches_nothing(ds, server,
                                                                              tmp_path):
    order = server.docroot / "sum"
    v2_order(order, [A, B, DOCKER, Z])  # Z has no files yet: its repomd.xml is a 404
    synthetic(order / A, {"p": b"a" * 3000, "q": b"aa"})
    synthetic(order / B, {"p": b"b" * 100})
    mirror, summary = tmp_path / "mirror", tmp_path / "reports" / "summary.json"
    args = ["mirror", "--no-progress", *server.remote_args("sum", mirror)]

    res = ds.run(*args, "--summary-json", str(summary), timeout=120)
    assert res.code == 255, res.err
    doc = json.loads(summary.read_text())
    assert doc["outcome"] == "failed" and "404" in doc["error"]
    assert res.out.strip() == doc["error"]
    by_name = records(doc)
    assert list(by_name) == [A, B, DOCKER, Z]
    assert by_name[A]["status"] == by_name[B]["status"] == "mirrored"
    # Each mirrored repository fetched its packages and its primary file.
    assert (by_name[A]["files_fetched"], by_name[B]["files_fetched"]) == (3, 2)
    assert by_name[A]["bytes_fetched"] > 3002
    assert by_name[DOCKER]["status"] == "skipped"
    assert "please use 'mirror registry'" in by_name[DOCKER]["reason"]
    assert by_name[Z]["status"] == "failed" and by_name[Z]["error"] == doc["error"]
    assert doc["totals"] == {"repositories": 4, "mirrored": 2, "unchanged": 0, "failed": 1,
                             "skipped": 1, "files_fetched": 5, "files_reused": 0,
                             "files_removed": 0, "bytes_fetched": doc["totals"]["bytes_fetched"]}
    assert summary_lines(res.err)[0] == \
        "Summary: 4 repositories: 2 mirrored, 0 unchanged, 1 failed, 1 skipped"
    assert os.listdir(summary.parent) == ["summary.json"]
    # Without the option the run ends the same.
    assert ds.run(*args, timeout=120).code == 255

    synthetic(order / Z, {"z": b"z"})
    res = ds.run(*args, "--summary-json", str(summary), timeout=120)
    assert res.code == 0, res.err
    doc = json.loads(summary.read_text())
    assert doc["outcome"] == "ok" and "error" not in doc
    assert {n: r["status"] for n, r in records(doc).items()} == \
        {A: "unchanged", B: "unchanged", DOCKER: "skipped", Z: "mirrored"}

    res = ds.run(*args, "--summary-json", str(summary), timeout=120)
    assert res.code == 0, res.err
    doc = json.loads(summary.read_text())
    assert {n: r["status"] for n, r in records(doc).items()} == \
        {A: "unchanged", B: "unchanged", DOCKER: "skipped", Z: "unchanged"}
    assert doc["totals"]["files_fetched"] == doc["totals"]["bytes_fetched"] == 0
    # Packages and primary files of the three repositories were all there already.
    assert doc["totals"]["files_reused"] == 3 + 2 + 2
    lines = summary_lines(ds.log_file.read_text())
    assert lines[-2] == "Summary: 4 repositories: 0 mirrored, 3 unchanged, 0 failed, 1 skipped"
    assert lines[-1].startswith("Summary: files: 0 fetched, 7 reused, 0 removed; 0 B fetched in ")


def test_an_interrupted_run_still_writes_its_summary(ds, server, tmp_path):
    order = server.docroot / "slow"
    v2_order(order, [A])
    synthetic(order / A, {"small": b"s" * 1000, "big": os.urandom(24 << 20)})
    mirror, summary = tmp_path / "mirror", tmp_path / "summary.json"
    proc = subprocess.Popen([binary(), "mirror", "--no-progress", "--summary-json", str(summary),
                             *server.remote_args("slow", mirror)], env=ds.env, cwd=ds.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, err = signal_when(proc, lambda: file_appears(mirror, "big-1.0-1.noarch.rpm"), signal.SIGINT)
    assert proc.returncode == 1, err
    assert err.endswith("Mirror interrupted by signal\n"), err
    doc = json.loads(summary.read_text())
    assert doc["outcome"] == "interrupted"
    assert doc["error"] == "Mirror interrupted by signal"
    assert records(doc)[A]["status"] == "failed"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "mirror", "summary.json"]


# What a run reports beside itself: the JSON summary and the metrics file.
REPORTS = {"summary": ("--summary-json", "summary.json", "run summary"),
           "metrics": ("--metrics-file", "depotsync.prom", "metrics")}


@pytest.mark.parametrize("report", sorted(REPORTS))
def test_a_report_that_cannot_be_written_fails_only_a_successful_run(ds, server, tmp_path,
                                                                     report):
    option, name, what = REPORTS[report]
    order = server.docroot / f"unwritable-{report}"
    v2_order(order, [A])
    synthetic(order / A, {"p": b"p"})
    blocker = tmp_path / "blocker"
    blocker.write_text("a file, not a directory")
    args = ["mirror", "--no-progress", option, str(blocker / name)]

    res = ds.run(*args, *server.remote_args(f"unwritable-{report}", tmp_path / "mirror"),
                 timeout=120)
    assert res.code == 255
    assert f"Error: {what} not written to {blocker}/{name}" in res.err
    # A failed run keeps its own error and status; the report's failure is logged.
    res = ds.run(*args, *server.remote_args("nothing-here", tmp_path / "mirror"), timeout=120)
    assert res.code == 255
    assert f"{what} not written to" in res.err and what not in res.out


def test_image_summary_lists_each_image_with_its_status(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    summary = tmp_path / "images.json"
    web, db = f"{APPS}/web", f"{APPS}/db"
    world.dest_front.fault("status", "PUT", f"^/v2/{prefix}/{db}/manifests/", times=None,
                           status=500)
    args = ("mirror registry image web db", out, "--no-progress", "--summary-json", str(summary))

    first = world.run(ds, *args, dest=prefix)
    assert first.code == 255
    doc = json.loads(summary.read_text())
    assert doc["outcome"] == "failed"
    by_image = {name.split("/", 1)[1]: r for name, r in records(doc, "images").items()}
    assert {name: r["status"] for name, r in by_image.items()} == \
        {f"{web}:1.10.0-1.1": "mirrored", f"{db}:2.1.0-1.1": "failed"}
    assert "failed to upload manifest" in by_image[f"{db}:2.1.0-1.1"]["error"]
    assert by_image[f"{web}:1.10.0-1.1"]["blobs_fetched"] > 0
    assert by_image[f"{web}:1.10.0-1.1"]["blobs_pushed"] > 0
    assert summary_lines(first.err)[0] == "Summary: 2 images: 1 mirrored, 0 unchanged, 1 failed"

    world.reset()
    second = world.run(ds, *args, dest=prefix)
    assert second.code == 0, second.err
    doc = json.loads(summary.read_text())
    statuses = {name.split("/", 1)[1]: (r["status"], r.get("reason"))
                for name, r in records(doc, "images").items()}
    assert statuses == {f"{web}:1.10.0-1.1": ("unchanged", "already mirrored"),
                        f"{db}:2.1.0-1.1": ("mirrored", None)}
    # The cache had every blob of db from the first run.
    assert doc["totals"]["blobs_fetched"] == 0 and doc["totals"]["blobs_reused"] > 0
