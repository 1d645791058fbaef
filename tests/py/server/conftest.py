import pytest

from update_server_proc import UpdateServerProcess


@pytest.fixture
def update_server(tmp_path):
    server = UpdateServerProcess(tmp_path / "server-root").start()
    yield server
    server.stop()
