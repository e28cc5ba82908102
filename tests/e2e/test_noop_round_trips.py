"""The round trips of a mirror run that finds nothing new, counted at the
delivery service: the order files and every repository's top-level index go
over the connections of one client (nginx logs each request with its
connection's serial number), no file is asked for twice, the signature files
of an index are in flight with it, and the cadence and release files of an
Orvane 4 order are in flight together. The mirror stays as it was."""
from collections import Counter

import pytest

from support.fault_front import FaultFront
from support.mirror_repos import real_apt, real_yum, temp_files, tree_digests
from support.orders import mirror_args, v2_order, v3_order
from support.signed_repos import Signer, sign_apt, sign_yum

YUM1 = "r/x/base-1.0-amd64_acme_linux_8-yum"
YUM2 = "r/x/tool-2.0-amd64_acme_linux_9-yum"
APT1 = "r/x/base-1.0-amd64_acme_linux_8-apt"
APT2 = "r/x/tool-2.0-amd64_acme_linux_9-apt"
REPOS = [YUM1, YUM2, APT1, APT2]

# The most connections a run may open: the top-level index and its two
# signature files are in flight together; every further repository and order
# file reuses them.
IN_FLIGHT = 3


def top_level_files(path):
    if path.endswith("-yum"):
        return [f"{path}/repodata/repomd.xml{ext}" for ext in ("", ".asc", ".key")]
    return [f"{path}/dists/stable/{name}" for name in ("Release", "InRelease", "Release.gpg")]


@pytest.fixture(scope="module")
def signer():
    s = Signer()
    yield s
    s.close()


def built(root, paths, signer):
    """Repositories signed as makers publish them, so that every signature file
    a run asks for is there (a 404 closes the connection it came on)."""
    for path in paths:
        if path.endswith("-yum"):
            real_yum(root / path)
            sign_yum(root / path, signer)
            signer.export(root / path / "repodata/repomd.xml.key")
        else:
            real_apt(root / path)
            sign_apt(root / path, signer)


def logged(server, since):
    """(connection, uri) of the requests nginx logged after `since` lines."""
    lines = server.wait_log_lines(since)
    return [(line.split()[0], line.split()[4]) for line in lines]


@pytest.fixture(scope="module")
def v2(server, signer):
    root = server.docroot / "v2"
    v2_order(root, REPOS)
    built(root, REPOS, signer)
    return root


@pytest.fixture(scope="module")
def v3(server, signer):
    """Three cadences, each release naming repositories of its own."""
    root = server.docroot / "v3"
    v3_order(root, [
        {"name": "stable", "version": "2024.09", "releases": {"2024.2": [YUM1]}},
        {"name": "stable", "version": "2024.03", "releases": {"2024.1": [APT1]}},
        {"name": "ext", "version": "1", "releases": {"r2": [YUM2, APT2]}},
    ])
    built(root, REPOS, signer)
    return root


@pytest.fixture(scope="module")
def front(server):
    f = FaultFront(server.info)
    yield f
    f.stop()


def mirror(ds, url, info, out, *extra):
    res = ds.run("mirror", *mirror_args(url, info, out), "--no-progress", *extra, timeout=180)
    assert res.code == 0, res.err
    return res


def no_op_requests(ds, server, order, tmp_path):
    """Mirrors the order twice; the (connection, uri) requests of the second
    run, which must change nothing and ask for no file twice."""
    out = tmp_path / "mirror"
    mirror(ds, f"{server.url}/{order}", server.info, out)
    before = tree_digests(out)
    since = server.log_lines()
    mirror(ds, f"{server.url}/{order}", server.info, out)
    requests = logged(server, since)
    uris = Counter(uri for _, uri in requests)
    assert [u for u, n in uris.items() if n > 1] == []
    # One connection per repository before: here the same few serve them all.
    assert len({c for c, _ in requests}) <= IN_FLIGHT, "\n".join(map(str, requests))
    assert tree_digests(out) == before
    return out, set(uris)


def test_no_op_run_reuses_its_connections_and_asks_for_each_file_once(ds, server, v2, tmp_path):
    out, uris = no_op_requests(ds, server, "v2", tmp_path)
    expected = {"/v2/entitlements.json", "/v2/location_group_declarations.json"}
    for path in REPOS:
        expected.update(f"/v2/{f}" for f in top_level_files(path))
    assert uris == expected
    for path in REPOS:
        assert tree_digests(out / path) == tree_digests(v2 / path), path


def test_a_v3_no_op_run_asks_for_each_order_file_once(ds, server, v3, tmp_path):
    _, uris = no_op_requests(ds, server, "v3", tmp_path)
    order = {"/v3/entitlements.json", "/v3/cadences/mc.json", "/v3/cadences/stable-2024.09.json",
             "/v3/cadences/stable-2024.03.json", "/v3/cadences/ext-1.json",
             "/v3/cadences/stable-2024.09/2024.2.json", "/v3/cadences/stable-2024.03/2024.1.json",
             "/v3/cadences/ext-1/r2.json"}
    assert order <= uris
    assert uris - order == {f"/v3/{f}" for path in REPOS for f in top_level_files(path)}


# What the front holds until all of it is in flight at once, by order.
TOGETHER = {
    "v2": [r"/repodata/repomd\.xml(\.asc|\.key)?$"],
    "v3": [r"/cadences/[^/]+-[^/]+\.json$", r"/cadences/[^/]+/[^/]+\.json$"],
}


@pytest.mark.parametrize("order", TOGETHER)
def test_files_of_one_step_are_in_flight_together(ds, server, v2, v3, front, order, tmp_path):
    # The v2 order's two yum indexes are held three files at a time (each
    # repository's repomd.xml with its signature and key); the v3 order's
    # three cadence files, then their three release files.
    front.reset()
    held = [front.fault("together", pattern, count=3) for pattern in TOGETHER[order]]
    out = tmp_path / "mirror"
    # No retries: a file asked for alone is answered 504 after the wait.
    mirror(ds, f"{front.url}/{order}", server.info, out, "--retries", "0")
    assert not any(f.broken for f in held)
    assert all(f.seen >= 3 for f in held)
    assert [p for p, n in Counter(front.requests()).items() if n > 1] == []
    root = v2 if order == "v2" else v3
    assert temp_files(out) == []
    for path in REPOS:
        assert tree_digests(out / path) == tree_digests(root / path), path
