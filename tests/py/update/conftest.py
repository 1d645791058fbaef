"""Fixtures of the update client tests: real nginx, the fault server, and the
launcher executable of an "installed application"."""
import shutil
import sys
from pathlib import Path

import pytest

# The tests import their helper modules from this folder.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from update_servers import FaultServer, Nginx  # noqa: E402


@pytest.fixture
def nginx(tmp_path):
    """Factory: nginx(root, max_ranges=None) -> a started Nginx, stopped at teardown."""
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed")
    started = []

    def start(root, max_ranges=None):
        server = Nginx(root, tmp_path / f"nginx{len(started)}", max_ranges=max_ranges).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def fault_server():
    server = FaultServer().start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def launcher_exe(tmp_path_factory):
    """The compiled launcher of an installed application."""
    from update_apps import build_host

    out = tmp_path_factory.mktemp("launcher") / "launcher"
    error = build_host(out)
    if error:
        pytest.skip("cannot build the embedding launcher: " + error)
    return out


@pytest.fixture
def run_scene(tmp_path):
    """run_scene(exe, nginx_root=... | routes=..., env=..., wait_runs=1) ->
    (output text, runs, server log, scene folder)."""
    import update_apps as apps

    netns = apps.netns_available()
    if not netns and not apps.port_8000_free():
        pytest.skip("no network namespace and port 8000 is busy")
    counter = [0]

    def run(exe, **kw):
        counter[0] += 1
        return apps.run_scene(tmp_path / f"scene{counter[0]}", exe, netns=netns, **kw)

    return run
