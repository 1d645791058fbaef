"""The reference update server: static serving of the update areas, the
permission check and unpacking uploads."""
import http.client
import io
import json
import urllib.error
import urllib.request
import zipfile

import pytest


def request(server, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, dict(resp.getheaders()), data


def check(server, key, **fields):
    body = {"app_name": "Shop", "version": "1.0", "os": "linux", "arch": "x64", "code": ""}
    body.update(fields)
    status, _, data = request(server, "POST", f"/auth/{key}/", json.dumps(body),
                              {"Content-Type": "application/json"})
    return status, json.loads(data)


def upload(server, key, archive_bytes, code=None):
    boundary = "----tesmorboundary"
    parts = []
    if code is not None:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="code"\r\n\r\n{code}\r\n'.encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.zip"\r\n'
                 'Content-Type: application/zip\r\n\r\n'.encode() + archive_bytes + b"\r\n")
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    status, _, data = request(server, "POST", f"/auth/{key}/upload/", body,
                              {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    return status, json.loads(data)


def release_zip(version="1.0", files=None, compression=zipfile.ZIP_LZMA, extra=(), listed=None):
    files = files or {"app.bin": b"\x00\x01" * 5000, "lib/x.txt": b"hello"}
    folder = f"Shop-{version}-Linux"
    manifest = json.dumps({"app_name": "Shop", "version": version, "os": "linux", "arch": "x64",
                           "files": {k: "0" * 64 for k in (listed or files)}}, indent=2)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=compression) as zf:
        zf.writestr("manifest--Shop-linux-x64.json", manifest)
        for rel, data in files.items():
            zf.writestr(f"{folder}/{rel}", data)
        for name, data in extra:
            zf.writestr(name, data)
    return buf.getvalue()


def test_serves_files_with_ranges_head_and_404(update_server):
    area = update_server.root / "k1" / "media" / "update" / "Shop-1.0-Linux"
    area.mkdir(parents=True)
    (area / "a.bin").write_bytes(bytes(range(256)) * 10)
    (update_server.root / "k1" / ".incoming-x").mkdir()
    (update_server.root / "k1" / ".incoming-x" / "part").write_bytes(b"secret")
    path = "/k1/media/update/Shop-1.0-Linux/a.bin"
    status, headers, data = request(update_server, "GET", path)
    assert (status, data) == (200, bytes(range(256)) * 10)
    status, headers, data = request(update_server, "GET", path, headers={"Range": "bytes=10-19"})
    assert (status, data, headers["Content-Range"]) == (206, bytes(range(10, 20)), "bytes 10-19/2560")
    status, _, data = request(update_server, "GET", path, headers={"Range": "bytes=2550-"})
    assert (status, data) == (206, bytes(range(246, 256)))
    status, _, _ = request(update_server, "GET", path, headers={"Range": "bytes=9000-"})
    assert status == 416
    status, headers, data = request(update_server, "HEAD", path)
    assert (status, headers["Content-Length"], data) == (200, "2560", b"")
    for missing in ["/k1/media/update/Shop-2.0-Linux/a.bin", "/k1/media/update/Shop-1.0-Linux",
                    "/k1/.incoming-x/part", "/k1/media/update/Shop-1.0-Linux/%2e%2e/Shop-1.0-Linux/a.bin",
                    "/"]:
        assert request(update_server, "GET", missing)[0] == 404, missing
        assert request(update_server, "HEAD", missing)[0] == 404, missing


@pytest.mark.parametrize("compression", [zipfile.ZIP_LZMA, zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED])
def test_upload_installs_release_and_check_then_says_no(update_server, compression):
    assert check(update_server, "k1") == (200, {"msg": True})
    status, answer = upload(update_server, "k1", release_zip(compression=compression), code="c")
    assert status == 201, answer
    area = update_server.root / "k1" / "media" / "update"
    assert sorted(p.name for p in area.iterdir()) == ["Shop-1.0-Linux", "manifest--Shop-linux-x64.json"]
    assert (area / "Shop-1.0-Linux" / "lib" / "x.txt").read_bytes() == b"hello"
    assert check(update_server, "k1") == (200, {"msg": False})
    assert check(update_server, "k1", version="1.1") == (200, {"msg": True})
    assert check(update_server, "k1", arch="arm64") == (200, {"msg": True})
    assert check(update_server, "k2") == (200, {"msg": True})
    # What the update client fetches is served from there.
    with urllib.request.urlopen(update_server.url + "k1/media/update/manifest--Shop-linux-x64.json") as r:
        assert json.loads(r.read())["version"] == "1.0"
    # A newer release replaces the manifest and adds its folder beside the old one.
    assert upload(update_server, "k1", release_zip(version="1.1"))[0] == 201
    assert json.loads((area / "manifest--Shop-linux-x64.json").read_text())["version"] == "1.1"
    assert (area / "Shop-1.0-Linux").is_dir() and (area / "Shop-1.1-Linux").is_dir()
    assert not [p for p in (update_server.root / "k1").iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("archive, reason", [
    (release_zip(extra=[("../escape.txt", b"x")]), "unsafe archive member"),
    (release_zip(extra=[("/abs.txt", b"x")]), "unsafe archive member"),
    (release_zip(extra=[("Shop-1.1-Linux\\x.txt", b"x")]), "unsafe archive member"),
    (release_zip(version="1.1", listed=["app.bin", "missing.dll"]), "lacks: missing.dll"),
    (release_zip(version="1.1", extra=[("notes.txt", b"x")]), "unexpected file"),
    (b"PK not a zip", "Bad zip file"),
])
def test_bad_uploads_change_nothing(update_server, archive, reason):
    assert upload(update_server, "k1", release_zip())[0] == 201
    area = update_server.root / "k1" / "media" / "update"
    before = sorted(str(p.relative_to(update_server.root)) for p in update_server.root.rglob("*"))
    manifest = (area / "manifest--Shop-linux-x64.json").read_bytes()
    status, answer = upload(update_server, "k1", archive)
    assert status == 400 and reason in answer["detail"], answer
    after = sorted(str(p.relative_to(update_server.root)) for p in update_server.root.rglob("*"))
    assert after == before
    assert (area / "manifest--Shop-linux-x64.json").read_bytes() == manifest
    assert not (update_server.root.parent / "escape.txt").exists()


def test_rejects_bad_requests(update_server):
    for key in ["..", ".hidden"]:
        assert request(update_server, "POST", f"/auth/{key}/", "{}")[0] == 404
    assert check(update_server, "k1", app_name="../x")[0] == 400
    assert check(update_server, "k1", version=None)[0] == 400
    assert request(update_server, "POST", "/auth/k1/", "not json")[0] == 400
    status, _, _ = request(update_server, "POST", "/auth/k1/upload/", b"x",
                           {"Content-Type": "application/octet-stream"})
    assert status == 400
    assert not (update_server.root / "..").resolve().joinpath("x").exists()


def test_serve_command_prints_its_address_and_stops_on_sigterm(update_server):
    assert update_server.first_line.startswith(f"Serving update areas from {update_server.root} on ")
    assert update_server.stop().strip().endswith("Server stopped")
    assert update_server.proc.returncode == 0


def test_nginx_serves_the_same_tree(update_server, tmp_path):
    """The download side is static: nginx pointed at the root serves what
    the update client asks for, ranges included, and hides scratch folders."""
    import shutil
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed")
    from update_servers import Nginx
    assert upload(update_server, "k1", release_zip())[0] == 201
    (update_server.root / "k1" / ".incoming-x").mkdir()
    (update_server.root / "k1" / ".incoming-x" / "part").write_bytes(b"partial")
    nginx = Nginx(update_server.root, tmp_path / "nginx",
                  extra="location ~ /\\. { return 404; }\n    location / { try_files $uri =404; }")
    nginx.start()
    try:
        base = nginx.url + "k1/media/update/"
        with urllib.request.urlopen(base + "manifest--Shop-linux-x64.json") as r:
            assert json.loads(r.read())["version"] == "1.0"
        req = urllib.request.Request(base + "Shop-1.0-Linux/lib/x.txt", headers={"Range": "bytes=1-3"})
        with urllib.request.urlopen(req) as r:
            assert (r.status, r.read()) == (206, b"ell")
        with pytest.raises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(nginx.url + "k1/.incoming-x/part")
        assert e.value.code == 404
    finally:
        nginx.stop()


@pytest.mark.parametrize("args, message", [
    (["--port", "x"], "invalid port for value of --port: 'x' (a number from 1 to 65535)"),
    (["--port", "70000"], "invalid port for value of --port: '70000' (a number from 1 to 65535)"),
    (["--root"], "option --root needs a value"),
    (["--bogus"], "unknown option: --bogus"),
])
def test_serve_command_line_errors(args, message):
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", "import sys, tesmor_cmd; sys.exit(tesmor_cmd.main())",
                        "serve", *args], capture_output=True, text=True, timeout=20)
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == "tesmor-cmd serve: error: " + message
