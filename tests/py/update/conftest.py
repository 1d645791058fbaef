"""Fixtures of the update client tests: real nginx, the fault server, and the
launcher executable of an "installed application"."""
import shutil

import pytest

from servers import FaultServer, Nginx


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
