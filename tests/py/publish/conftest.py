import pytest

from tesmor_testing.servers import ScriptedServer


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
