"""Image mirroring runs that go wrong: an interrupt while a blob is on its way,
a destination that refuses the login or is down (found before anything is
pulled), a source tag that is gone, a signature that does not verify. The run
reports the failure with its status, finishes what it can, and the destination
never holds a tag whose blobs are missing."""
import re
import signal
import subprocess

import pytest

from support.cli import binary, eventually, signal_when
from support.registry.procs import free_port
from support.registry.image_world import (ALL_V2, APPS, SIGNED, fresh_prefix,  # noqa: F401
                                          image_world, image_world_module)
from support.registry.run import CACHE, file_name, misnamed_blobs


def test_interrupt_while_a_blob_is_delayed_leaves_no_tag_without_blobs(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    slow = world.image(f"{APPS}/web:1.9.0-1.1").blobs[1]
    world.front.fault("delay", "GET", f"/blobs/{slow}$", seconds=60)
    proc = subprocess.Popen([binary(), *world.args("mirror registry", out, "--no-progress",
                                                   dest=prefix)],
                            env={**ds.env, **world.env}, cwd=ds.home, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    _, err = signal_when(proc, lambda: eventually(lambda: world.front.requests("GET", slow)),
                         signal.SIGINT)
    assert proc.returncode == 1, err
    assert err.strip().splitlines()[-1] == "Mirror interrupted by signal"
    assert world.dest_missing_blobs(prefix) == {}
    assert f"{prefix}/{APPS}/web:1.9.0-1.1" not in world.dest_content(prefix)

    world.reset()
    again = world.run(ds, "mirror registry", out, "--no-progress", dest=prefix)
    assert again.code == 0, again.err
    assert world.dest_content(prefix) == world.expected_dest(prefix, ALL_V2)


def refusing_login(world, prefix, out):
    return world.args("mirror registry", out, "--no-progress", dest=prefix,
                      dest_user=(world.dest_user[0], "not-the-password")), world.dest_front.address


def down(world, prefix, out):
    address = f"127.0.0.1:{free_port()}"  # nothing listens there
    args = world.args("mirror registry", out, "--no-progress", "--retries", "1", dest=prefix)
    args[args.index("--destination") + 1] = f"https://{address}/{prefix}"
    return args, address


@pytest.mark.parametrize("destination, cause", [
    (refusing_login, "failed to re-auth"),
    (down, "Couldn't connect to server"),
])
def test_an_unusable_destination_ends_the_run_before_any_pull(ds, image_world, tmp_path,
                                                              destination, cause):
    world, prefix = image_world, fresh_prefix()
    args, address = destination(world, prefix, tmp_path / "mirror")
    r = ds.run(*args, env=world.env, timeout=240)
    assert r.code == 255
    assert f"Error: cannot use destination registry {address}: " in r.err
    assert cause in r.err
    assert "no new images found" not in r.err
    assert world.front.requests(path="/(blobs|referrers)/") == []
    assert world.dest_content(prefix) == {}
    assert [q for q in world.dest_front.requests() if q.status not in (0, 401)] == []


def test_a_tag_missing_at_the_source_ends_the_run_before_any_transfer(ds, image_world, tmp_path):
    world, prefix = image_world, fresh_prefix()
    world.v2_order("gone", {APPS: {"db": ["2.0.0-1.1", "2.2.0-1.1"]}})
    r = world.run(ds, "mirror registry", tmp_path / "mirror", "--no-progress", order="gone",
                  dest=prefix)
    assert r.code == 255
    assert f"error downloading manifest from {world.source_host}/{APPS}/db:2.2.0-1.1" in r.err
    assert "Error: error downloading content (" in r.err and " 404: " in r.err
    assert world.front.requests(path="/blobs/") == []
    assert world.dest_content(prefix) == {}


def wrong_signature(world):
    world.list_signatures(world.image(SIGNED), ["wrong"])


def vanishing_tag(world):
    """The manifest is still there for the first phase and gone for the pull."""
    world.front.fault("status", "GET", f"^/v2/{APPS}/db/manifests/2.0.0-1.1$", skip=1, status=404,
                      body=b'{"errors":[{"code":"MANIFEST_UNKNOWN"}]}')


@pytest.mark.parametrize("fault, failed, message", [
    (wrong_signature, [f"{APPS}/web:1.10.0-1.1", f"{APPS}/web:latest"], "invalid signature"),
    (vanishing_tag, [f"{APPS}/db:2.0.0-1.1"], "Received non 200 response from request: 404"),
])
def test_a_failing_image_ends_with_255_after_the_others_are_mirrored(ds, image_world, tmp_path,
                                                                     fault, failed, message):
    world, prefix = image_world, fresh_prefix()
    fault(world)
    r = world.run(ds, "mirror registry", tmp_path / "mirror", "--no-progress", dest=prefix)
    assert r.code == 255
    assert message in r.err
    mirrored = [ref for ref in ALL_V2 if ref not in failed]
    assert world.dest_content(prefix) == world.expected_dest(prefix, mirrored)
    assert world.dest_missing_blobs(prefix) == {}


def killed_while(ds, world, out, ready):
    """A pull-only run (one worker) killed with SIGKILL once `ready()` holds."""
    proc = subprocess.Popen([binary(), *world.args("mirror registry", out, "--no-progress",
                                                   "--workers", "1")],
                            env={**ds.env, **world.env}, cwd=ds.home, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        assert eventually(ready), "the run never reached the download to kill it in"
    finally:
        proc.kill()
        proc.wait()


def temporary_files(directory, final_name):
    """Files in `directory` named `final_name` plus the random decimal suffix."""
    if not directory.is_dir():
        return []
    pattern = re.compile(re.escape(final_name) + r"[1-9]\d*$")
    return [p for p in directory.iterdir() if pattern.fullmatch(p.name)]


def test_a_pull_killed_during_a_manifest_leaves_no_tag_behind(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    db = f"{APPS}/db:2.0.0-1.1"
    manifests = out / CACHE / APPS / "db" / "manifests" / "2"
    # The first request for the tag is the manifest check of the first phase;
    # the pull's download is the second.
    world.front.fault("delay", "GET", r"/db/manifests/2\.0\.0-1\.1$", skip=1, seconds=60)
    killed_while(ds, world, out, lambda: temporary_files(manifests, "2.0.0-1.1"))
    [left] = temporary_files(manifests, "2.0.0-1.1")
    assert left.stat().st_size == 0 and left.stat().st_mode & 0o777 == 0o600
    pulled = [ref for ref in ALL_V2 if ref.split("/")[-1].startswith("cli:")]
    for ref in pulled:
        assert (out / CACHE / ref.replace(":", "/manifests/2/")).is_file(), ref
    world.reset()

    # The temporary file is no tag: the cache verifies and pushes as it is.
    r = ds.run("verify", "registry", "--path", str(out), "--no-progress", env=world.env)
    assert r.code == 0, r.err
    reported = dict(re.findall(r"Image manifest (\S+): (verified|failed)", r.err))
    assert reported and set(reported.values()) == {"verified"}, r.err
    assert not [m for m in reported if m.startswith(f"docker/v2/{APPS}/db/")], reported
    assert left.exists()  # verification removes nothing
    # An image run sweeps the cache first, the push-only one too.
    pushed = world.run(ds, "mirror registry", out, "--no-progress", "--push-only", dest=prefix)
    assert pushed.code == 0, pushed.err
    assert "removed 1 temporary files left by an earlier run in the image cache" in pushed.err
    assert not left.exists()
    assert world.dest_content(prefix) == world.expected_dest(prefix, pulled)

    again = world.run(ds, "mirror registry", out, "--no-progress", dest=prefix)
    assert again.code == 0, again.err
    assert temporary_files(manifests, "2.0.0-1.1") == []
    assert (manifests / "2.0.0-1.1").stat().st_mode & 0o777 == 0o644
    assert world.dest_content(prefix) == world.expected_dest(prefix, ALL_V2)
    assert db in ALL_V2


def test_a_pull_killed_during_a_blob_leaves_nothing_after_the_next(ds, image_world, tmp_path):
    world, prefix, out = image_world, fresh_prefix(), tmp_path / "mirror"
    blob = world.image(f"{APPS}/db:2.0.0-1.1").blobs[1]
    blobs = out / CACHE / "blobs"
    world.front.fault("delay", "GET", f"/blobs/{blob}$", seconds=60)
    killed_while(ds, world, out, lambda: temporary_files(blobs, file_name(blob)))
    [left] = temporary_files(blobs, file_name(blob))
    assert left.stat().st_mode & 0o777 == 0o600
    world.reset()

    again = world.run(ds, "mirror registry", out, "--no-progress", dest=prefix)
    assert again.code == 0, again.err
    assert "removed 1 temporary files left by an earlier run in the image cache" in again.err
    assert not left.exists()
    assert [p.name for p in blobs.iterdir() if len(p.name) != len("sha256_") + 64] == []
    assert misnamed_blobs(out) == []
    assert world.dest_content(prefix) == world.expected_dest(prefix, ALL_V2)
def test_a_source_refusing_every_manifest_is_given_up_after_five_images(ds, image_world, tmp_path):
    world, prefix = image_world, fresh_prefix()
    world.front.fault("status", "GET", "/manifests/", times=None, status=500)
    r = world.run(ds, "mirror registry", tmp_path / "mirror", "--no-progress", "--workers", "1",
                  "--retries", "1", dest=prefix)
    assert r.code == 255
    # Five of the nine lookups used up their one retry; the four others failed at once.
    assert len(world.front.requests("GET", "/manifests/")) == 10, r.err
    given_up = (f"giving up on {world.source_host}: 5 transfers in a row failed after all their "
                "retries, the last with 500 Internal Server Error")
    assert r.err.count(f"{given_up}; the remaining transfers to it fail at once") == 1, r.err
    assert f"Error: {given_up}" in r.err
    # The destination, another host, was never given up, and holds nothing.
    assert "giving up on " + world.dest_front.address not in r.err
    assert world.dest_content(prefix) == {}
