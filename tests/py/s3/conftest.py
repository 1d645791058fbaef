import pytest

from tesmor_testing.rgw import GatewayUnavailable, RadosGateway


@pytest.fixture(scope="session")
def gateway_session(tmp_path_factory):
    """One RADOS Gateway for the whole session (skips where it can't run)."""
    try:
        gw = RadosGateway(tmp_path_factory.mktemp("rgw")).start()
    except GatewayUnavailable as e:
        pytest.skip(f"no RADOS Gateway: {e}")
    yield gw
    gw.stop()


@pytest.fixture
def gateway(gateway_session, monkeypatch, tmp_path):
    """The session's gateway, emptied, with the publisher's AWS settings in
    the environment (and a cache folder of the test's own)."""
    gateway_session.empty_bucket()
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    for var in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL_S3", "AWS_DEFAULT_REGION",
                "AWS_SHARED_CREDENTIALS_FILE"):
        monkeypatch.delenv(var, raising=False)
    for k, v in gateway_session.env().items():
        monkeypatch.setenv(k, v)
    return gateway_session
