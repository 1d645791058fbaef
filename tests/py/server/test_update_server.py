"""The reference update server: static serving of the update areas, the
permission check and unpacking uploads."""
import hashlib
import http.client
import io
import json
import socket
import threading
import time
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


def auth(token):
    return {"Authorization": f"Bearer {token}"} if token else {}


def check(server, key, token=None, **fields):
    body = {"app_name": "Shop", "version": "1.0", "os": "linux", "arch": "x64", "code": ""}
    body.update(fields)
    status, _, data = request(server, "POST", f"/auth/{key}/", json.dumps(body),
                              {"Content-Type": "application/json", **auth(token or server.token)})
    return status, json.loads(data)


def multipart(archive_bytes, fields=()):
    boundary = "----tesmorboundary"
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.zip"\r\n'
                 'Content-Type: application/zip\r\n\r\n'.encode() + archive_bytes + b"\r\n")
    body = b"".join(parts) + f"--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def upload(server, key, archive_bytes, code=None, token=None, allow_downgrade=False):
    fields = ([("code", code)] if code is not None else []) + \
        ([("allow_downgrade", "true")] if allow_downgrade else [])
    body, headers = multipart(archive_bytes, fields)
    status, _, data = request(server, "POST", f"/auth/{key}/upload/", body,
                              {**headers, **auth(server.token if token is None else token)})
    return status, json.loads(data)


def release_zip(version="1.0", files=None, compression=zipfile.ZIP_LZMA, extra=(), listed=None,
                app="Shop", fields=None):
    """An archive as the publisher makes it. listed: the manifest's "files"
    ({path: hash}, or a list of paths hashed from files)."""
    files = files or {"app.bin": b"\x00\x01" * 5000, "lib/x.txt": b"hello"}
    folder = f"{app}-{version}-Linux"
    if listed is None or isinstance(listed, list):
        listed = {k: hashlib.sha256(files.get(k, b"")).hexdigest() for k in (listed or files)}
    manifest = {"app_name": app, "version": version, "os": "linux", "arch": "x64", "files": listed}
    manifest.update(fields or {})
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=compression) as zf:
        zf.writestr(f"manifest--{app}-linux-x64.json", json.dumps(manifest, indent=2))
        for rel, data in files.items():
            zf.writestr(f"{folder}/{rel}", data)
        for name, data in extra:
            zf.writestr(name, data)
    return buf.getvalue()


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.name != ".upload.lock")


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
                    "/", "/.tokens.json"]:
        assert request(update_server, "GET", missing)[0] == 404, missing
        assert request(update_server, "HEAD", missing)[0] == 404, missing


@pytest.mark.parametrize("compression", [zipfile.ZIP_LZMA, zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED])
def test_upload_installs_release_and_check_then_says_no(update_server, compression):
    assert check(update_server, "k1") == (200, {"msg": True})
    signature = ("manifest--Shop-linux-x64.json.minisig", b"untrusted comment: x\n")
    status, answer = upload(update_server, "k1", release_zip(compression=compression, extra=[signature]),
                            code="c")
    assert status == 201, answer
    area = update_server.root / "k1" / "media" / "update"
    assert sorted(p.name for p in area.iterdir()) == [
        "Shop-1.0-Linux", "manifest--Shop-linux-x64.json", "manifest--Shop-linux-x64.json.minisig"]
    assert (area / "Shop-1.0-Linux" / "lib" / "x.txt").read_bytes() == b"hello"
    assert check(update_server, "k1") == (200, {"msg": False})
    assert check(update_server, "k1", version="1.1") == (200, {"msg": True})
    assert check(update_server, "k1", arch="arm64") == (200, {"msg": True})
    assert check(update_server, "k2") == (200, {"msg": True})
    # What the update client fetches is served from there.
    with urllib.request.urlopen(update_server.url + "k1/media/update/manifest--Shop-linux-x64.json") as r:
        assert json.loads(r.read())["version"] == "1.0"
    # A newer release replaces the manifest (and drops the old signature,
    # which would not match it) and adds its folder beside the old one.
    assert upload(update_server, "k1", release_zip(version="1.1"))[0] == 201
    assert json.loads((area / "manifest--Shop-linux-x64.json").read_text())["version"] == "1.1"
    assert not (area / "manifest--Shop-linux-x64.json.minisig").exists()
    assert (area / "Shop-1.0-Linux").is_dir() and (area / "Shop-1.1-Linux").is_dir()
    assert not [p for p in (update_server.root / "k1").iterdir() if p.name.startswith(".incoming")]


BOMB = {"zeros.bin": bytes(48 * 1024 * 1024)}
H = hashlib.sha256(b"x").hexdigest()
# A patch object and the manifest member that describes it.
PATCH = f"delta/{'a' * 64}-{'b' * 64}.bdiff"
DELTA = {"delta": {"format": 1, "releases": [], "files": {"app.bin": {"patches": [
    {"base": "a" * 64, "path": PATCH, "size": 7, "sha256": hashlib.sha256(b"p" * 7).hexdigest()}]}}}}


@pytest.mark.parametrize("archive, status, reason", [
    # Archive member names that leave the area or belong to someone else.
    (release_zip(extra=[("../escape.txt", b"x")]), 400, "unsafe archive member"),
    (release_zip(extra=[("/abs.txt", b"x")]), 400, "unsafe archive member"),
    (release_zip(extra=[("Shop-1.1-Linux\\x.txt", b"x")]), 400, "unsafe archive member"),
    (release_zip(extra=[("notes.txt", b"x")]), 400, "unexpected member"),
    (release_zip(extra=[("Other-1.0-Linux/app.bin", b"x")]), 400, "unexpected member"),
    (release_zip(extra=[("Shop-0.9-Linux/app.bin", b"x")]), 400, "unexpected member"),
    (release_zip(extra=[("manifest--Shop-linux-x64.json/x", b"x")]), 400, "unexpected member"),
    (release_zip(extra=[("manifest--Other-linux-x64.json", b"{}")]), 400, "more than one release manifest"),
    (release_zip(extra=[("Shop-1.0-Linux/app.bin/x", b"x")]), 400,
     "'Shop-1.0-Linux/app.bin' is both a file and a folder"),
    # Manifests that list what they must not, or nothing.
    (release_zip(listed={"/etc/passwd": H}), 400, "unsafe path in manifest"),
    (release_zip(listed={"../x": H}), 400, "unsafe path in manifest"),
    (release_zip(listed={"a//b": H}), 400, "unsafe path in manifest"),
    (release_zip(listed={}), 400, "lists no files"),
    (release_zip(listed=["app.bin", "missing.dll"]), 400, "lacks: missing.dll"),
    (release_zip(listed={"app.bin": H}), 400, "does not match its SHA-256"),
    (release_zip(listed={"app.bin": {"size": 1, "block_size": 1, "blocks": []}}), 400, "without a SHA-256"),
    (release_zip(listed={"app.bin": {"sha256": H, "size": 10000, "block_size": 4611686018427387904,
                                     "blocks": [H]}}), 400,
     "installations would refuse this release: bad entry 'app.bin': block_size out of range"),
    (release_zip(version="1.0 beta"), 400, "unusable version '1.0 beta'"),
    (release_zip(fields={"app_name": "Other"}), 400, "does not match its content"),
    (release_zip(fields={"os": "plan9"}), 400, "unknown os"),
    (release_zip(fields={"files": []}), 400, "missing required fields"),
    (b"PK not a zip", 400, ""),
    # Patch and compressed files: only those the manifest names, as it describes them.
    (release_zip(version="1.1", extra=[(PATCH, b"p" * 7)]), 400, "not in the manifest"),
    (release_zip(version="1.1", extra=[(PATCH, b"p" * 8)], fields=DELTA), 400, "does not match its size"),
    (release_zip(version="1.1", extra=[(PATCH, b"q" * 7)], fields=DELTA), 400, "does not match its SHA-256"),
    (release_zip(version="1.1", extra=[("delta/../escape.txt", b"x")], fields=DELTA), 400, "unsafe archive member"),
    (release_zip(version="1.1", extra=[("delta/x/" + PATCH[6:], b"x")], fields=DELTA), 400, "not in the manifest"),
    # A zip bomb: refused from the central directory, before unpacking.
    (release_zip(files=BOMB, version="1.1"), 413, "compressed more than 1000 to 1"),
])
def test_bad_uploads_change_nothing(update_server, archive, status, reason):
    assert upload(update_server, "k1", release_zip())[0] == 201
    area = update_server.root / "k1" / "media" / "update"
    before = tree(update_server.root)
    manifest = (area / "manifest--Shop-linux-x64.json").read_bytes()
    got, answer = upload(update_server, "k1", archive)
    assert got == status and reason in answer["detail"], answer
    assert tree(update_server.root) == before
    assert (area / "manifest--Shop-linux-x64.json").read_bytes() == manifest
    assert not (update_server.root.parent / "escape.txt").exists()


def test_archive_and_body_caps_come_from_flags(tmp_path):
    from tesmor_testing.servers import UpdateServerProcess
    server = UpdateServerProcess(tmp_path / "root", ["--max-files", "3", "--max-unpacked-mb", "1",
                                                      "--max-upload-mb", "1"]).start()
    try:
        many = release_zip(files={f"f{i}": b"x" for i in range(3)})
        big = release_zip(files={"big.bin": bytes(600_000), "big2.bin": bytes(600_000)})
        for archive, reason in [(many, "more than the limit of 3"), (big, "more than the limit of 1 MiB")]:
            status, answer = upload(server, "k1", archive)
            assert status == 413 and reason in answer["detail"], answer
        body, headers = multipart(bytes(2 * 1024 * 1024))
        assert request(server, "POST", "/auth/k1/upload/", body, {**headers, **auth(server.token)})[0] == 413
        assert upload(server, "k1", release_zip(files={"a": b"1", "b": b"2"}))[0] == 201
        assert not [p for p in server.root.rglob(".incoming-*")]
    finally:
        server.stop()


def test_listen_backlog_is_the_systems_most_unless_given(tmp_path):
    """A short accept queue overflows under many new connections, and each
    connection dropped waits a second for its retry."""
    import shutil
    import subprocess
    from pathlib import Path
    from tesmor_testing.servers import UpdateServerProcess
    if not shutil.which("ss"):
        pytest.skip("ss is not installed")
    most = int(Path("/proc/sys/net/core/somaxconn").read_text())
    for args, want in [([], most), (["--backlog", "64"], 64)]:
        server = UpdateServerProcess(tmp_path / "root", args).start()
        try:
            out = subprocess.run(["ss", "-ltnH", f"sport = :{server.port}"], capture_output=True,
                                 text=True, check=True).stdout
            assert int(out.split()[2]) == want, out  # Send-Q of a listening socket: its backlog
        finally:
            server.stop()


def test_upload_tokens(update_server):
    """Writing needs a token bound to the area (or to all of them); the key
    alone is not enough, and the body of a refused request is never read."""
    from tesmor_testing.servers import make_token
    k1_token = make_token(update_server.root, "k1")
    archive = release_zip()
    # A refused token is told what to make instead, the same way whether it
    # is unknown or another area's.
    refused = ("refused for this area (unknown, revoked or made for another area); on the server, "
               "'tesmor-cmd token add")
    cases = [("", 401, "upload token required"), ("tsm_wrong", 403, refused),
             (make_token(update_server.root, "k2"), 403, refused)]
    for token, status, reason in cases:
        assert check(update_server, "k1", token=token or "-")[0] in (401, 403)
        got, answer = upload(update_server, "k1", archive, token=token)
        assert (got, reason in answer["detail"]) == (status, True), (token, answer)
    assert not (update_server.root / "k1").exists()
    assert check(update_server, "k1", token=k1_token) == (200, {"msg": True})
    assert upload(update_server, "k1", archive, token=k1_token)[0] == 201
    # Revoked: refused from then on. The store holds hashes only.
    store = (update_server.root / ".tokens.json").read_text()
    assert k1_token not in store and hashlib.sha256(k1_token.encode()).hexdigest() in store
    assert (update_server.root / ".tokens.json").stat().st_mode & 0o777 == 0o600
    k1_id = next(t["id"] for t in json.loads(store)["tokens"] if t["area"] == "k1")
    import tesmor_cmd.token
    tesmor_cmd.token.revoke(k1_id, str(update_server.root))
    assert upload(update_server, "k1", release_zip(version="1.1"), token=k1_token)[0] == 403


def test_a_server_without_tokens_says_how_to_make_one(tmp_path):
    from tesmor_testing.servers import UpdateServerProcess
    server = UpdateServerProcess(tmp_path / "root")
    server.token = "tsm_none"  # none is stored
    server.start()
    try:
        status, answer = check(server, "k1")
        assert status == 403 and "tesmor-cmd token add" in answer["detail"]
        assert upload(server, "k1", release_zip())[0] == 403
    finally:
        server.stop()


def test_downgrades_need_consent_so_racing_uploads_keep_the_newest(update_server):
    assert upload(update_server, "k1", release_zip(version="1.10"))[0] == 201
    status, answer = check(update_server, "k1", version="1.9")
    assert status == 409 and "--allow-downgrade" in answer["detail"]
    assert check(update_server, "k1", version="1.9", allow_downgrade=True) == (200, {"msg": True})
    status, answer = upload(update_server, "k1", release_zip(version="1.9"))
    assert status == 409 and "older than the published 1.10" in answer["detail"]
    assert upload(update_server, "k1", release_zip(version="1.9"), allow_downgrade=True)[0] == 201
    # Uploads of 1 and 2 racing, in separate areas: 2 stays published.
    archives = {v: release_zip(version=v) for v in ("1", "2")}
    for run in range(4):
        key = f"race{run}"
        threads = [threading.Thread(target=upload, args=(update_server, key, archives[v]))
                   for v in (("1", "2") if run % 2 else ("2", "1"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        manifest = update_server.root / key / "media" / "update" / "manifest--Shop-linux-x64.json"
        assert json.loads(manifest.read_text())["version"] == "2"


def test_interrupted_uploads_leave_no_scratch(update_server):
    """A client gone mid-upload, or a server killed mid-upload: the scratch
    folder goes, at once or when the server starts again."""
    body, headers = multipart(release_zip())
    sock = socket.create_connection(("127.0.0.1", update_server.port))
    head = (f"POST /auth/k1/upload/ HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
            f"Content-Type: {headers['Content-Type']}\r\nAuthorization: Bearer {update_server.token}\r\n\r\n")
    sock.sendall(head.encode() + body[:len(body) // 2])
    deadline = time.monotonic() + 10
    while not list(update_server.root.rglob(".incoming-*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(update_server.root.rglob(".incoming-*"))
    update_server.proc.kill()
    update_server.proc.wait()
    sock.close()
    assert list(update_server.root.rglob(".incoming-*"))
    update_server.start()
    assert not list(update_server.root.rglob(".incoming-*"))
    # A client that goes away: its scratch folder is removed at once.
    sock = socket.create_connection(("127.0.0.1", update_server.port))
    sock.sendall(head.encode() + body[:len(body) // 2])
    time.sleep(0.3)
    sock.close()
    deadline = time.monotonic() + 10
    while list(update_server.root.rglob(".incoming-*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not list(update_server.root.rglob(".incoming-*"))
    assert not (update_server.root / "k1" / "media").exists()


def test_idle_and_stalled_clients_do_not_starve_others(update_server):
    area = update_server.root / "k1" / "media" / "update"
    area.mkdir(parents=True)
    (area / "m.json").write_text("{}")
    idle = []
    for i in range(40):
        s = socket.create_connection(("127.0.0.1", update_server.port))
        if i % 2:
            s.sendall(b"GET /k1/media/update/m.json HTTP/1.1\r\nHost: x\r\n")  # never finished
        idle.append(s)
    try:
        start = time.monotonic()
        assert request(update_server, "GET", "/k1/media/update/m.json")[0] == 200
        assert time.monotonic() - start < 3
    finally:
        for s in idle:
            s.close()


def test_rejects_bad_requests(update_server):
    for key in ["..", ".hidden"]:
        assert request(update_server, "POST", f"/auth/{key}/", "{}", auth(update_server.token))[0] == 404
    assert check(update_server, "k1", app_name="../x")[0] == 400
    assert check(update_server, "k1", version=None)[0] == 400
    assert request(update_server, "POST", "/auth/k1/", "not json", auth(update_server.token))[0] == 400
    assert request(update_server, "POST", "/auth/k1/", "[" * 70_000, auth(update_server.token))[0] == 413
    status, _, _ = request(update_server, "POST", "/auth/k1/upload/", b"x",
                           {"Content-Type": "application/octet-stream", **auth(update_server.token)})
    assert status == 400
    assert not (update_server.root / "..").resolve().joinpath("x").exists()


def test_deep_json_is_an_error_not_a_crash(update_server):
    deep = "[" * 60_000
    assert request(update_server, "POST", "/auth/k1/", deep, auth(update_server.token))[0] == 400
    assert upload(update_server, "k1", _zip_with_manifest_text("[" * 300_000))[0] == 400
    assert update_server.proc.poll() is None
    assert check(update_server, "k1") == (200, {"msg": True})


def _zip_with_manifest_text(text):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_LZMA) as zf:
        zf.writestr("manifest--Shop-linux-x64.json", text)
        zf.writestr("Shop-1.0-Linux/a", b"a")
    return buf.getvalue()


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
    from tesmor_testing.servers import Nginx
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



def test_serve_refuses_a_port_in_use_and_names_the_holder(update_server, tmp_path):
    import subprocess
    import sys
    (tmp_path / "other").mkdir()
    r = subprocess.run([sys.executable, "-c", "import sys, tesmor_cmd; sys.exit(tesmor_cmd.main())",
                        "serve", "--root", str(tmp_path / "other"), "--port", str(update_server.port)],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    message = r.stderr.strip()
    assert f"127.0.0.1:{update_server.port}: the port is in use by PID {update_server.proc.pid}" in message
    assert message.endswith(f"choose another with --port N or free it with: tesmor-cmd killport "
                            f"{update_server.port}")
    # The first server still answers alone.
    assert request(update_server, "GET", "/nothing")[0] == 404


def test_token_commands(tmp_path):
    import subprocess
    import sys

    def cli(*args):
        return subprocess.run([sys.executable, "-c", "import sys, tesmor_cmd; sys.exit(tesmor_cmd.main())",
                               "token", *args, "--root", str(tmp_path)], capture_output=True, text=True,
                              timeout=20)
    r = cli("list")
    assert (r.returncode, r.stdout) == (0, f"Upload tokens of {tmp_path / '.tokens.json'}:\n"
                                           "No upload tokens (make one with: tesmor-cmd token add KEY)\n")
    r = cli("add", "area-key-1")
    assert r.returncode == 0
    token = next(l for l in r.stdout.splitlines() if l.startswith("tsm_"))
    token_id = r.stdout.split()[2]
    assert "area-key-1" not in r.stdout and "area***" in r.stdout
    listed = cli("list").stdout
    assert token_id in listed and token not in listed and "area-key-1" not in listed
    assert cli("revoke", token_id).returncode == 0
    r = cli("revoke", token_id)
    assert r.returncode == 1 and f"no token with id {token_id}" in r.stderr
    assert cli("add", "../x").returncode == 1
    assert cli("frobnicate").returncode != 0


def test_patch_files_are_stored_beside_the_releases_and_kept(update_server, tmp_path):
    """Patch and compressed files go to the area's delta/ folder, stay there
    for the releases after, and nginx serves them from the same root."""
    assert upload(update_server, "k1", release_zip(version="1.1", extra=[(PATCH, b"p" * 7)], fields=DELTA))[0] == 201
    area = update_server.root / "k1" / "media" / "update"
    assert (area / PATCH).read_bytes() == b"p" * 7
    assert upload(update_server, "k1", release_zip(version="1.2"))[0] == 201
    status, _, body = request(update_server, "GET", f"/k1/media/update/{PATCH}")
    assert (status, body) == (200, b"p" * 7)
