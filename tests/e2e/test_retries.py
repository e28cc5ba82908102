"""Unattended runs against a delivery service that fails on the way: a front
before the nginx fixture answers 503 or 429 with Retry-After, cuts a body,
stalls in the middle of one or answers 500 every time. Transient failures are
tried again (each retry a Warning with the attempt and the wait) and the run
ends with a clean mirror; the waits the server asked for are kept; a run whose
retries are used up, or that has none, fails as it always did."""
import email.utils
import re
import time

import pytest

from support.fault_front import FaultFront
from support.mirror_repos import SyntheticYum, temp_files, tree_digests
from support.orders import mirror_args, v2_order

SYN = "r/x/syn-1.0-amd64_acme_linux_8-yum"
PACKAGE = "Packages/p05-1.0-1.noarch.rpm"


@pytest.fixture(scope="module")
def order(server):
    """A yum order of 30 small packages below /retry/."""
    v2_order(server.docroot / "retry", [SYN])
    repo = SyntheticYum(server.docroot / "retry" / SYN)
    for i in range(30):
        repo.add(f"p{i:02d}", "1.0", bytes([65 + i % 26]) * (4000 + 997 * i))
    repo.write("1")
    return server.docroot / "retry" / SYN


@pytest.fixture(scope="module")
def front(server):
    f = FaultFront(server.info)
    yield f
    f.stop()


def mirror_through(ds, front, server, mirror, *extra):
    front.log.clear()
    started = time.monotonic()
    res = ds.run("mirror", *mirror_args(f"{front.url}/retry", server.info, mirror),
                 "--no-progress", *extra, timeout=120)
    return res, time.monotonic() - started


def warnings(err):
    return re.findall(r"retrying \S+ after .*: attempt (\d+) of (\d+) in ([\d.]+) s", err)


def assert_clean(ds, order, mirror):
    assert temp_files(mirror) == []
    res = ds.run("verify", "--path", str(mirror))
    assert res.code == 0, res.err
    assert tree_digests(mirror / SYN) == tree_digests(order)


def http_date(delay):
    return email.utils.formatdate(time.time() + delay, usegmt=True)


# kind, fault parameters, extra options, expected waits, least elapsed seconds
CASES = {
    "503 twice with Retry-After": (
        "status", dict(times=2, status=503, headers={"Retry-After": "2"}), [],
        [("2", "5", "2.0"), ("3", "5", "2.0")], 4),
    "429 with an HTTP date": (
        "status", dict(times=1, status=429, headers={"Retry-After": lambda: http_date(3)}),
        ["--retries", "2"],
        [("2", "3", None)], 1.5),
    "body cut after half": ("cut", dict(times=1), [], [("2", "5", None)], 1),
    "stalled body": ("stall", dict(times=1), ["--stall-timeout", "2"], [("2", "5", None)], 3),
}


@pytest.mark.parametrize("name", CASES)
def test_transient_failures_are_tried_again(ds, server, order, front, tmp_path, name):
    kind, params, extra, waits, least = CASES[name]
    front.reset()
    front.fault(kind, f"/{PACKAGE}$", **params)
    mirror = tmp_path / "mirror"

    res, elapsed = mirror_through(ds, front, server, mirror, *extra)
    assert res.code == 0, res.err
    got = warnings(res.err)
    assert [(n, total) for n, total, _ in got] == [(n, total) for n, total, _ in waits], res.err
    for (_, _, want), (_, _, wait) in zip(waits, got):
        assert want is None or wait == want, res.err
    assert PACKAGE in res.err
    assert len(front.requests(f"/{PACKAGE}$")) == len(waits) + 1
    assert least <= elapsed < 60, elapsed
    assert "retrying" in ds.log_file.read_text()
    assert_clean(ds, order, mirror)


# fault kind, fault parameters, the requests the package gets
REFUSALS = {
    # A limiter that refuses anything before the time it states, as an HTTP date.
    "429 until a stated HTTP date": ("limit", dict(hold=1, status=429), 2),
    "503 with Retry-After 0, twice": (
        "status", dict(times=2, status=503, headers={"Retry-After": "0"}), 3),
    "429 with a date already past, twice": (
        "status", dict(times=2, status=429, headers={"Retry-After": lambda: http_date(-30)}), 3),
}


@pytest.mark.parametrize("name", REFUSALS)
def test_a_refused_package_waits_for_the_stated_time_and_never_comes_back_at_once(
        ds, server, order, front, tmp_path, name):
    kind, params, requests = REFUSALS[name]
    front.reset()
    fault = front.fault(kind, f"/{PACKAGE}$", **params)
    mirror = tmp_path / "mirror"

    res, _ = mirror_through(ds, front, server, mirror)
    assert res.code == 0, res.err
    assert len(front.requests(f"/{PACKAGE}$")) == requests, res.err
    # Every request but the last was refused: none came before the limiter's time.
    assert fault.hits == requests - 1, res.err
    waits = [float(wait) for _, _, wait in warnings(res.err)]
    assert len(waits) == requests - 1 and min(waits) >= 1.0, res.err
    assert_clean(ds, order, mirror)


def given_up(host):
    return (f"giving up on {host}: 5 transfers in a row failed after all their retries, the "
            "last with 500 Internal Server Error")


def test_a_host_refusing_every_package_is_given_up_after_five_files(ds, server, order, front,
                                                                    tmp_path):
    front.reset()
    front.fault("status", "/Packages/", times=None, status=500)
    mirror = tmp_path / "mirror"

    # One transfer at a time, so that the row of failures is the files' order.
    res, _ = mirror_through(ds, front, server, mirror, "--workers", "1", "--in-flight", "1",
                            "--retries", "1")
    assert res.code == 255, res.err
    # Five files used up their one retry each; the 25 others were never requested.
    assert len(front.requests("/Packages/")) == 10, res.err
    text = given_up(front.url.split("://", 1)[1])
    assert res.err.count(f"{text}; the remaining transfers to it fail at once") == 1, res.err
    assert len(re.findall(rf"Download of Packages/\S+ failed: {re.escape(text)}\n",
                          res.err)) == 25, res.err
    assert f"Error: {text}" in res.err
    assert temp_files(mirror) == []


def test_packages_that_arrive_between_refused_ones_keep_the_host(ds, server, order, front,
                                                                 tmp_path):
    # Every second package is refused on every attempt: never five in a row.
    front.reset()
    front.fault("status", r"/Packages/p\d[02468]-", times=None, status=500)
    mirror = tmp_path / "mirror"

    res, _ = mirror_through(ds, front, server, mirror, "--workers", "1", "--in-flight", "1",
                            "--retries", "1")
    assert res.code == 255, res.err
    assert "giving up" not in res.err
    assert len(front.requests("/Packages/")) == 15 * 2 + 15
    assert (mirror / SYN / "Packages/p01-1.0-1.noarch.rpm").exists()
    assert temp_files(mirror) == []


def test_a_failure_on_every_attempt_ends_the_run_as_without_retries(ds, server, order, front,
                                                                     tmp_path):
    front.reset()
    front.fault("status", f"/{PACKAGE}$", times=None, status=500)
    mirror = tmp_path / "mirror"

    res, elapsed = mirror_through(ds, front, server, mirror, "--retries", "2")
    assert res.code == 255, res.err
    assert [(n, total) for n, total, _ in warnings(res.err)] == [("2", "3"), ("3", "3")]
    url = f"{front.url}/retry/{SYN}/{PACKAGE}"
    text = f"Received a non 200 status from request: 500, 500 Internal Server Error, {url}"
    assert f"Download of {PACKAGE} failed: {text}" in res.err
    assert f"Error: {text}" in res.err
    assert len(front.requests(f"/{PACKAGE}$")) == 3
    assert 3 <= elapsed < 60, elapsed
    assert temp_files(mirror) == []


def flaky_run(ds, server, front, mirror, retries):
    """A mirror run through a front that refuses every tenth request and stalls once."""
    front.reset()
    front.fault("status", ".", times=None, every=10, status=503)
    front.fault("stall", "/Packages/p17-", times=1)
    res, _ = mirror_through(ds, front, server, mirror, "--stall-timeout", "2", "--retries", retries)
    return res


def test_every_tenth_request_refused_and_one_stall(ds, server, order, front, tmp_path):
    mirror = tmp_path / "mirror"
    res = flaky_run(ds, server, front, mirror, "3")
    assert res.code == 0, res.err
    assert warnings(res.err), res.err
    paths = front.requests()
    assert max(paths.count(p) for p in paths) <= 4
    assert paths.count(f"/retry/{SYN}/Packages/p17-1.0-1.noarch.rpm") >= 2
    assert_clean(ds, order, mirror)

    # Without retries the first refusal ends the run as it always did.
    mirror = tmp_path / "without"
    res = flaky_run(ds, server, front, mirror, "0")
    assert res.code == 255, res.err
    assert warnings(res.err) == []
    assert re.search(r"Error: (Received a non 200 status from request: 503, 503 Service "
                     r"Unavailable, |Get \"[^\"]+\": Operation too slow)", res.err), res.err
    paths = front.requests()
    assert len(paths) == len(set(paths))
    assert temp_files(mirror) == []


@pytest.mark.parametrize("option", ["--retries", "--stall-timeout"])
def test_negative_values_are_refused(ds, server, option):
    res = ds.run("list", "remote", "repos", *mirror_args(server.url, server.info, "/nonexistent"),
                 option, "-1")
    assert res.code == 255
    assert f"invalid value -1 for {option}: it must be 0 or more" in res.err
