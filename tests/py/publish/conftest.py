import sys
from pathlib import Path

import pytest

# Helper modules of these tests and of the server's tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "server"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from publish_servers import ScriptedServer  # noqa: E402
from update_server_proc import update_server  # noqa: E402,F401  (fixture)


@pytest.fixture
def scripted_server():
    server = ScriptedServer().start()
    yield server
    server.stop()


@pytest.fixture
def base_url(monkeypatch):
    """base_url(url): makes the library's base URL point at url."""
    import tesmor_cmd.baseurl

    def point(url):
        monkeypatch.setattr(tesmor_cmd.baseurl, "baseurl", lambda: url)
    return point


TOKEN = "tsm_publisher-test-token"


@pytest.fixture(autouse=True)
def upload_token(monkeypatch, private_config):
    """The publisher's upload token, from the environment."""
    monkeypatch.setenv("TESMOR_UPLOAD_TOKEN", TOKEN)
    return TOKEN
