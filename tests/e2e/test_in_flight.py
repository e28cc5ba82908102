"""Package transfers in flight: the same order mirrored from an nginx that
offers h2 (ALPN) and from one that speaks HTTP/1.1 only gives byte-identical
trees; counted at the server, the transfers in flight never open more
connections than --in-flight allows, and over h2 they share one connection per
worker (multiplexed streams) instead of one connection each."""
from pathlib import Path

import pytest

from support.cli import eventually
from support.mirror_repos import SyntheticYum, temp_files, tree_digests
from support.orders import MtlsServer, mirror_args, v2_order

SYN = "r/x/syn-1.0-amd64_acme_linux_8-yum"
PACKAGES = 48


def package_connections(srv):
    """Connection serial -> the package requests it carried, from the access
    log (its lines start with $connection $connection_requests $status)."""
    counts = {}
    for line in Path(srv.info["access_log"]).read_text().splitlines():
        fields = line.split()
        if "/Packages/" in fields[4] and fields[2] == "200":
            counts[fields[0]] = counts.get(fields[0], 0) + 1
    return counts


def write_order(root: Path):
    """An order of PACKAGES packages of different sizes below `root`."""
    v2_order(root, [SYN])
    repo = SyntheticYum(root / SYN)
    for i in range(PACKAGES):
        repo.add(f"p{i:02d}", "1.0", bytes([65 + i % 26]) * (3000 + 4099 * i))
    repo.write("1")


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    started = {}
    try:
        for name, http2 in (("h2", True), ("http1", False)):
            # Each package answer takes a while (a few ms to 0.4 s), so a worker's
            # transfers are under way together even on a loaded machine: on
            # loopback a free connection would otherwise be reused at once.
            srv = MtlsServer(tmp_path_factory.mktemp(name), http2=http2,
                             extra_conf="location ~ /Packages/ { limit_rate 512k; }\n")
            started[name] = srv
            write_order(srv.docroot / "order")
            write_order(srv.docroot / "broken")
            (srv.docroot / "broken" / SYN / "Packages/p07-1.0-1.noarch.rpm").unlink()
        yield started
    finally:
        for srv in started.values():
            srv.stop()


def mirror(ds, srv, target, *extra):
    Path(srv.info["access_log"]).write_text("")
    res = ds.run("mirror", *mirror_args(f"{srv.url}/order", srv.info, target), "--no-progress",
                 *extra, timeout=180)
    assert res.code == 0, res.err
    assert temp_files(target) == []
    # nginx logs a request once it has answered it: the last lines may lag.
    eventually(lambda: sum(package_connections(srv).values()) >= PACKAGES, timeout=5)
    return package_connections(srv)


def test_h2_and_http1_servers_mirror_byte_identical_trees(ds, servers, tmp_path):
    trees = {}
    for name, srv in servers.items():
        target = tmp_path / name
        connections = mirror(ds, srv, target, "--workers", "2", "--in-flight", "8")
        assert sum(connections.values()) == PACKAGES
        trees[name] = tree_digests(target / SYN)
        assert trees[name] == tree_digests(srv.docroot / "order" / SYN)
        res = ds.run("verify", "--path", str(target))
        assert res.code == 0, res.err
    assert trees["h2"] == trees["http1"]


@pytest.mark.parametrize("workers,in_flight", [(2, 8), (1, 5), (3, 4)])
def test_http1_connections_stay_within_the_in_flight_limit(ds, servers, tmp_path, workers,
                                                           in_flight):
    connections = mirror(ds, servers["http1"], tmp_path / "m", "--workers", str(workers),
                         "--in-flight", str(in_flight))
    assert sum(connections.values()) == PACKAGES
    # Several transfers of each worker are on their way at once, each on a
    # kept-alive connection of its own, and never more than the limit.
    assert workers < len(connections) <= in_flight, connections


def test_h2_transfers_of_a_worker_multiplex_over_one_connection(ds, servers, tmp_path):
    connections = mirror(ds, servers["h2"], tmp_path / "m", "--workers", "2", "--in-flight", "16")
    assert sum(connections.values()) == PACKAGES
    assert len(connections) <= 2, connections


@pytest.mark.parametrize("value", ["0", "65", "-3"])
def test_an_in_flight_limit_outside_1_to_64_is_refused(ds, servers, tmp_path, value):
    srv = servers["http1"]
    res = ds.run("mirror", *mirror_args(f"{srv.url}/order", srv.info, tmp_path / "m"),
                 "--no-progress", "--in-flight", value)
    assert res.code == 255
    assert f"invalid value {value} for --in-flight: it must be from 1 to 64" in res.err


@pytest.mark.parametrize("name", ["h2", "http1"])
def test_a_missing_package_reads_the_same_over_h2_and_http1(ds, servers, tmp_path, name):
    # An h2 status line has no reason phrase; the error names it all the same.
    srv = servers[name]
    target = tmp_path / "m"
    res = ds.run("mirror", *mirror_args(f"{srv.url}/broken", srv.info, target), "--no-progress",
                 "--in-flight", "8", timeout=180)
    assert res.code == 255
    missing = f"{srv.url}/broken/{SYN}/Packages/p07-1.0-1.noarch.rpm"
    assert (f"Error: Received a non 200 status from request: 404, 404 Not Found, {missing}"
            in res.err), res.err
    # The others are in place, whole; the index is not.
    assert not (target / SYN / "repodata").exists()
    files = tree_digests(target / SYN)
    upstream = tree_digests(srv.docroot / "broken" / SYN)
    assert len(files) == PACKAGES - 1
    assert all(upstream[path] == digest for path, digest in files.items())
    assert temp_files(target) == []
