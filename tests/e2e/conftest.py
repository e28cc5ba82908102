"""Shared fixtures of the end-to-end tests."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from support.cli import Depotsync  # noqa: E402


@pytest.fixture
def ds(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return Depotsync(home)
