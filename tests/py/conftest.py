"""Shared fixtures for the behaviour tests.

Each area keeps its own fixtures in its folder's conftest.py; only what every
area uses lives here.
"""

import pytest


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """An empty folder made the current working directory."""
    ws = tmp_path / "ws"
    ws.mkdir()
    monkeypatch.chdir(ws)
    return ws
