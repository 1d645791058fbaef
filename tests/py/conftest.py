"""Shared fixtures for the behaviour tests.

Each area keeps its own fixtures in its folder's conftest.py; only what more
than one area uses lives here. The helpers behind them are the tesmor_testing
package (tests/helpers, on pytest's pythonpath).
"""

import pytest

from tesmor_testing.servers import UpdateServerProcess


@pytest.fixture
def workspace(tmp_path, monkeypatch):
    """An empty folder made the current working directory."""
    ws = tmp_path / "ws"
    ws.mkdir()
    monkeypatch.chdir(ws)
    return ws


@pytest.fixture(autouse=True)
def private_config(tmp_path, monkeypatch):
    """Every test gets its own empty tesmor config folder, and none of the
    user's secrets or server choice from the environment."""
    config = tmp_path / "config-home"
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    for var in ("TESMOR_UPLOAD_TOKEN", "TESMOR_SIGNING_KEY", "TESMOR_SERVER_URL"):
        monkeypatch.delenv(var, raising=False)
    return config / "tesmor"


@pytest.fixture
def update_server(tmp_path):
    """A started reference server with its root in tmp_path, stopped afterwards."""
    server = UpdateServerProcess(tmp_path / "server-root").start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def launcher_exe(tmp_path_factory):
    """The compiled launcher of an installed application."""
    from tesmor_testing.update_apps import build_host

    out = tmp_path_factory.mktemp("launcher") / "launcher"
    error = build_host(out)
    if error:
        pytest.skip("cannot build the embedding launcher: " + error)
    return out
