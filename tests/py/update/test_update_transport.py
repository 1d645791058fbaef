"""Update transport against real nginx and the fault server."""
import json
import time
import urllib.error

import pytest

from tesmor_cmd import auto_update as au

from tesmor_testing.servers import free_port


def test_module_values():
    assert au.UPDATE_URL == au.BASE_URL + "auth/"
    assert au.BASE_URL.endswith("/") and not au.BASE_URL.endswith("//")
    assert au.BLOCK_SIZE == 262144


@pytest.fixture
def area(tmp_path):
    root = tmp_path / "www"
    (root / "v").mkdir(parents=True)
    data = bytes(range(256)) * 4096  # 1 MiB
    (root / "v" / "big.bin").write_bytes(data)
    return root, data


def test_range_written_in_place_with_206(area, nginx, tmp_path):
    root, data = area
    server = nginx(root)
    dest = tmp_path / "dest.bin"
    dest.write_bytes(b"\0" * len(data))
    assert au._download_range(server.url + "v/big.bin", str(dest), 1000, 1999) is True
    got = dest.read_bytes()
    assert got[1000:2000] == data[1000:2000]
    assert got[:1000] == b"\0" * 1000 and got[2000:] == b"\0" * (len(data) - 2000)
    # The Range header and the User-Agent went out on the same connection as
    # the next request.
    au._download(server.url + "v/big.bin", str(tmp_path / "sub" / "dir" / "whole.bin"))
    assert (tmp_path / "sub" / "dir" / "whole.bin").read_bytes() == data
    lines = server.log_lines(at_least=2)
    assert [l[3] for l in lines] == ["206", "200"]
    assert len(server.connections()) == 1


def test_range_ignored_gives_whole_file(area, nginx, tmp_path):
    root, data = area
    server = nginx(root, max_ranges=0)
    dest = tmp_path / "dest.bin"
    dest.write_bytes(b"x" * (2 * len(data)))
    assert au._download_range(server.url + "v/big.bin", str(dest), 0, 9) is False
    assert dest.read_bytes() == data


def test_head_probe(area, nginx):
    root, _ = area
    server = nginx(root)
    assert au._url_head_ok(server.url + "v/big.bin") == (True, "HTTP 200")
    t0 = time.monotonic()
    assert au._url_head_ok(server.url + "missing/big.bin") == (False, "HTTP 404")
    assert time.monotonic() - t0 < 0.9  # no second attempt after a 404
    assert [l[1] for l in server.log_lines(at_least=2)] == ["HEAD", "HEAD"]


def test_head_probe_failures(fault_server):
    fault_server.routes["/err"] = {"status": 500}
    t0 = time.monotonic()
    assert au._url_head_ok(fault_server.url + "err") == (False, "HTTP 500")
    assert time.monotonic() - t0 >= 1.0
    assert len(fault_server.requests) == 2
    assert fault_server.requests[0][2]["User-Agent"] == "Vantorelle-Updater"
    refused = f"http://127.0.0.1:{free_port()}/x"
    assert au._url_head_ok(refused, max_retries=1) == (False, "URLError")
    fault_server.routes["/slow"] = {"status": 200, "delay": 2.5}
    assert au._url_head_ok(fault_server.url + "slow", timeout=0.5, max_retries=1) == (
        False, "TimeoutError")


def test_download_retries_then_raises_status_error(fault_server, tmp_path):
    fault_server.routes["/busy"] = {"status": 503, "body": b"busy"}
    t0 = time.monotonic()
    with pytest.raises(urllib.error.HTTPError) as err:
        au._download(fault_server.url + "busy", str(tmp_path / "d" / "f"))
    assert err.value.code == 503
    assert 3.0 <= time.monotonic() - t0 < 5
    assert len(fault_server.requests) == 3
    assert (tmp_path / "d").is_dir() and not (tmp_path / "d" / "f").exists()
    # A file that is not there (an object store says 403) is asked for once.
    for status in (404, 403):
        fault_server.requests.clear()
        fault_server.routes["/gone"] = {"status": status, "body": b"<Error/>"}
        with pytest.raises(urllib.error.HTTPError):
            au._download(fault_server.url + "gone", str(tmp_path / "d" / "f"))
        assert len(fault_server.requests) == 1


def test_truncated_body_is_an_error(fault_server, tmp_path):
    fault_server.routes["/t"] = {"status": 200, "body": b"abc", "truncate": True}
    with pytest.raises(Exception) as err:
        au._download(fault_server.url + "t", str(tmp_path / "f"), max_retries=1)
    assert not isinstance(err.value, urllib.error.URLError)


MANIFEST = {"app_name": "App", "version": "1.0", "os": "linux", "arch": "x64",
            "files": {"a.txt": "0" * 64, "ü.txt": {"size": 1, "sha256": "1" * 64}}}


@pytest.mark.parametrize("body, message", [
    (b"  \n\t ", "empty response (0 bytes)"),
    (b"[1, 2]", "manifest is not an object, got list"),
    (b'{"app_name": "A"}', "missing required fields: ['version', 'files']"),
    (b'{"app_name": "A", "version": "1", "files": []}', "'files' field is not an object, got list"),
    (b"<html>\n<b>It's down</b></html>",
     "non-JSON response: \"<html>\\n<b>It's down</b></html>\""),
    (b"\xff\xfe{}", "non-JSON response: '\ufffd\ufffd{}'"),
])
def test_fetch_manifest_validation(fault_server, capsys, body, message):
    fault_server.routes["/m.json"] = {"status": 200, "body": body}
    with pytest.raises(ValueError) as err:
        au._fetch_manifest(fault_server.url + "m.json", max_retries=1)
    assert str(err.value) == message
    assert capsys.readouterr().out == f"[Update] Fetch manifest attempt 1/1 failed: {message}\n"


def test_fetch_manifest_keeps_order_and_retries(fault_server, capsys):
    fault_server.routes["/m.json"] = {"status": 200, "body": json.dumps(MANIFEST).encode()}
    assert list(au._fetch_manifest(fault_server.url + "m.json")["files"]) == ["a.txt", "ü.txt"]
    fault_server.routes["/bad.json"] = {"status": 503}
    with pytest.raises(urllib.error.HTTPError) as err:
        au._fetch_manifest(fault_server.url + "bad.json", max_retries=2)
    assert err.value.code == 503
    out = capsys.readouterr().out.splitlines()
    assert out == ["[Update] Fetch manifest attempt 1/2 failed: HTTP Error 503: Service Unavailable",
                   "[Update] Fetch manifest attempt 2/2 failed: HTTP Error 503: Service Unavailable"]


def test_can_reach_server(fault_server):
    assert au._can_reach_server(fault_server.url) is True
    assert au._can_reach_server(f"http://127.0.0.1:{free_port()}/") is False
    assert au._can_reach_server("/no/host") is True
    assert au._can_reach_server("ftp://127.0.0.1:1/") is True
    assert au._can_reach_server("http://127.0.0.1:99999/") is True  # invalid port
    t0 = time.monotonic()
    assert au._can_reach_server("http://no-such-host.invalid/", timeout=0.5) is False
    assert time.monotonic() - t0 < 5
