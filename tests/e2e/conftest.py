"""Shared fixtures of the end-to-end tests."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from support.cli import Depotsync  # noqa: E402
from support.orders import MtlsServer  # noqa: E402


@pytest.fixture
def ds(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Depotsync(home)


@pytest.fixture(scope="module")
def server(request, tmp_path_factory):
    """The nginx delivery service with mutual TLS, one per test file, with the
    file's NGINX_EXTRA_CONF directives when it has them (a file may define its
    own fixture)."""
    srv = MtlsServer(tmp_path_factory.mktemp("nginx"),
                     extra_conf=getattr(request.module, "NGINX_EXTRA_CONF", ""))
    yield srv
    srv.stop()
