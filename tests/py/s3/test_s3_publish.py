"""Publishing to a real object store (Ceph's RADOS Gateway) and reading the
release back the way installations do: anonymous GETs of public objects."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

from tesmor_testing.publishing import make_build

PREFIX = "shop"
AREA = f"{PREFIX}/key-123/media/update/"
MANIFEST = "manifest--Shop-linux-x64.json"
BIG = 17 * 1048576  # a multipart upload of two parts
TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")


def run_publish(ws, gateway, *args, env=None):
    """tesmor-cmd publish --to s3://... with args; no credential may show."""
    full_env = dict(os.environ, **(env or {}))
    r = subprocess.run([TESMOR_CMD, "publish", "--to", f"s3://{gateway.bucket}/{PREFIX}", *args],
                       cwd=ws, env=full_env, capture_output=True, text=True, timeout=300)
    for secret in (gateway.secret_key, full_env.get("AWS_SECRET_ACCESS_KEY", ""), "key-123"):
        assert secret not in r.stdout + r.stderr
    return r


def public(gateway, key):
    status, headers, body = gateway.anonymous("GET", f"/{gateway.bucket}/" + urllib.parse.quote(key))
    return status, headers, body


def files_of(folder):
    out = {}
    for dirpath, _dirs, names in os.walk(folder):
        for n in names:
            full = os.path.join(dirpath, n)
            out[os.path.relpath(full, folder)] = open(full, "rb").read()
    return out


def test_publish_then_read_anonymously_and_again_moves_nothing(workspace, gateway):
    ws = workspace
    folder, manifest = make_build(ws, files={"big.bin": os.urandom(BIG), "lib/a.so": os.urandom(5000),
                                             "résumé.txt": b"accents", "empty.dat": b"",
                                             "notes.txt": b"a line of text\n" * 5000})
    subprocess.run([TESMOR_CMD, "keygen"], cwd=ws, check=True, capture_output=True)
    r = run_publish(ws, gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    # The version folder goes up while the compressed copies are made (one,
    # of the text, which goes up as soon as it is made: the random bytes get
    # none); its copy of the manifest, which that step rewrites, follows.
    assert "sending the 6 files of Shop-1.2.0-Linux while patches are made" in r.stdout
    assert "6 of 6 files (17.1 MB) went up while patches were made" in r.stdout
    assert "1 delta/ objects went up as they were made" in r.stdout
    assert "uploading 1 of 2 files" in r.stdout
    # The area is read with the publisher's key (it is not public yet).
    assert "cannot read" not in r.stdout and "comes from the clock" not in r.stdout
    assert r.stdout.splitlines()[-2].endswith(" MB (100%)")

    # What went up is the staged release (the manifest with its patch keys).
    built = {folder.name + "/" + rel: data for rel, data in files_of(ws / "publish" / folder.name).items()}
    built.update({"delta/" + rel: data for rel, data in files_of(ws / "publish" / "delta").items()})
    assert len([k for k in built if k.startswith("delta/")]) == 1
    # The version folder keeps the signature too, for a later rollback.
    assert set(gateway.keys(AREA)) == {AREA + MANIFEST, AREA + MANIFEST + ".minisig",
                                       f"{AREA}{folder.name}/{MANIFEST}.minisig"} | {AREA + k for k in built}
    gateway.public_read(AREA)
    for key, data in built.items():
        status, headers, body = public(gateway, AREA + key)
        assert (status, body) == (200, data), key
        assert headers["cache-control"] == "public, max-age=31536000, immutable"
    status, headers, body = public(gateway, AREA + MANIFEST)
    assert (status, body) == (200, (ws / "publish" / MANIFEST).read_bytes())
    assert headers["cache-control"] == "public, max-age=60"
    assert public(gateway, AREA + MANIFEST + ".minisig")[0] == 200
    # A multipart object's ETag is no MD5: its SHA-256 is kept beside it.
    _, headers, _ = gateway.request("HEAD", f"/{gateway.bucket}/{AREA}{folder.name}/big.bin")
    assert "-" in headers["etag"]
    assert headers["x-amz-meta-sha256"] == hashlib.sha256(built[folder.name + "/big.bin"]).hexdigest()
    # Nothing outside the area is public, and nobody may list or write.
    assert gateway.anonymous("GET", f"/{gateway.bucket}?list-type=2")[0] == 403
    assert gateway.request("PUT", f"/{gateway.bucket}/elsewhere", body=b"x")[0] == 200
    assert public(gateway, "elsewhere")[0] == 403

    staged_before = {p: p.stat().st_mtime_ns for p in (ws / "publish").rglob("*")}
    before = {k: gateway.request("HEAD", f"/{gateway.bucket}/" + urllib.parse.quote(k))[1]["last-modified"]
              for k in gateway.keys(AREA)}
    r = run_publish(ws, gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "the store already has this release; nothing uploaded" in r.stdout
    assert "cannot read" not in r.stdout and "comes from the clock" not in r.stdout
    # Nothing staged, compressed or patched: the store's copy was checked
    # before any of it.
    assert "uploading" not in r.stdout and "compressed" not in r.stdout and "signed" not in r.stdout
    assert staged_before == {p: p.stat().st_mtime_ns for p in (ws / "publish").rglob("*")}
    after = {k: gateway.request("HEAD", f"/{gateway.bucket}/" + urllib.parse.quote(k))[1]["last-modified"]
             for k in gateway.keys(AREA)}
    assert after == before


def test_a_publish_killed_mid_upload_shows_no_release_and_is_finished_by_the_next(workspace, gateway):
    """The next run keeps the parts the killed one had sent, sends the rest,
    and leaves no unfinished upload behind."""
    import re
    folder, _ = make_build(workspace, files={f"part{i}.bin": os.urandom(BIG) for i in range(5)})
    proc = subprocess.Popen([TESMOR_CMD, "publish", "--to", f"s3://{gateway.bucket}/{PREFIX}", "--connections", "1",
                             "linux", ""], cwd=workspace, stdout=subprocess.PIPE, text=True)

    def uploads():
        _, _, body = gateway.request("GET", f"/{gateway.bucket}", query={"uploads": "", "prefix": AREA})
        return re.findall(rb"<Key>([^<]*)</Key>\s*<UploadId>([^<]*)</UploadId>", body)

    def parts_sent():
        return sum(gateway.request("GET", f"/{gateway.bucket}/{key.decode()}",
                                   query={"uploadId": upload.decode()})[2].count(b"<Part>")
                   for key, upload in uploads())
    end = time.monotonic() + 60
    while parts_sent() == 0 and time.monotonic() < end:
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    assert proc.returncode == -9
    assert AREA + MANIFEST not in gateway.keys(AREA)
    assert uploads()
    r = run_publish(workspace, gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"kept [1-9]\d* parts an interrupted upload had sent", r.stdout), r.stdout
    assert uploads() == []
    for i in range(5):
        status, _, body = gateway.request("GET", f"/{gateway.bucket}/{AREA}{folder.name}/part{i}.bin")
        assert status == 200 and body == (folder / f"part{i}.bin").read_bytes()
    assert AREA + MANIFEST in gateway.keys(AREA)


def test_a_resumed_upload_of_a_file_changed_since_is_sent_anew(workspace, gateway):
    """An unfinished upload whose first part matches but which was started
    for other bytes (its SHA-256 kept in its metadata) does not become the
    published object: the run fails, and the next one sends the file anew."""
    import re
    folder, _ = make_build(workspace, files={"big.bin": os.urandom(BIG)})
    data = (folder / "big.bin").read_bytes()
    key = f"/{gateway.bucket}/{AREA}{folder.name}/big.bin"
    _, _, body = gateway.request("POST", key, query={"uploads": ""}, headers={"x-amz-meta-sha256": "0" * 64})
    upload = re.search(rb"<UploadId>([^<]*)</UploadId>", body).group(1).decode()
    status, _, _ = gateway.request("PUT", key, body=data[:16 << 20], query={"partNumber": "1", "uploadId": upload})
    assert status == 200
    r = run_publish(workspace, gateway, "linux", "")
    assert r.returncode == 1
    assert "big.bin changed since the interrupted upload it resumed; publish again to send it anew" in r.stdout
    assert f"{AREA}{folder.name}/big.bin" not in gateway.keys(AREA) and AREA + MANIFEST not in gateway.keys(AREA)
    r = run_publish(workspace, gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert gateway.request("GET", key)[2] == data


def test_an_interrupted_publish_is_resumed(workspace, gateway):
    folder, _ = make_build(workspace, files={"big.bin": os.urandom(BIG), "a.txt": b"a", "b.txt": b"b"})
    assert run_publish(workspace, gateway, "linux", "").returncode == 0
    # What a run stopped half-way leaves: some files up, no manifest.
    for key in (f"{AREA}{folder.name}/big.bin", f"{AREA}{folder.name}/a.txt", AREA + MANIFEST):
        gateway.request("DELETE", f"/{gateway.bucket}/{key}")
    r = run_publish(workspace, gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "2 of 4 files (17.0 MB) went up while patches were made" in r.stdout
    assert "uploading " not in r.stdout  # the manifest's copy is there already
    assert AREA + MANIFEST in gateway.keys(AREA)


@pytest.mark.parametrize("case", ["downgrade", "changed files"])
def test_what_the_store_refuses_and_how_to_force_it(workspace, gateway, case):
    make_build(workspace, version="1.2.0", files={"a.txt": b"one"})
    assert run_publish(workspace, gateway, "linux", "").returncode == 0
    published = gateway.keys(AREA)
    ws2 = workspace.parent / "ws2"
    ws2.mkdir()
    if case == "downgrade":
        make_build(ws2, version="1.1.0", files={"a.txt": b"one"})
        force, message = "--allow-downgrade", (
            "version 1.1.0 is older than the published 1.2.0; publish it with --allow-downgrade to replace it")
    else:
        make_build(ws2, version="1.2.0", files={"a.txt": b"two"})
        force, message = "--replace", "a published version is not changed"
    r = run_publish(ws2, gateway, "linux", "")
    assert r.returncode == 1
    assert message in r.stdout
    assert gateway.keys(AREA) == published
    r = run_publish(ws2, gateway, force, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    _, _, body = gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}")
    assert body == (ws2 / "publish" / MANIFEST).read_bytes()


def test_bad_credentials_are_refused_without_showing_them(workspace, gateway):
    make_build(workspace)
    r = run_publish(workspace, gateway, "linux", "", env={"AWS_SECRET_ACCESS_KEY": "wrong-secret-0123456789"})
    assert r.returncode == 1
    assert "SignatureDoesNotMatch" in r.stdout
    r = run_publish(workspace, gateway, "linux", "", env={"AWS_ACCESS_KEY_ID": "", "AWS_PROFILE": "none",
                                                          "HOME": str(workspace)})
    assert r.returncode == 1
    assert "no S3 credentials" in r.stdout


def test_a_reader_during_publishes_never_sees_a_broken_release(workspace, gateway):
    """Each manifest a reader finds names only objects already there."""
    gateway.public_read(AREA)
    seen, broken, done = set(), [], threading.Event()

    def reader():
        while not done.is_set():
            status, _, body = public(gateway, AREA + MANIFEST)
            if status != 200:
                continue
            m = json.loads(body)
            seen.add(m["version"])
            for rel, digest in m["files"].items():
                key = f"{AREA}Shop-{m['version']}-Linux/{rel}"
                status, _, data = public(gateway, key)
                if status != 200 or hashlib.sha256(data).hexdigest() != digest:
                    broken.append((key, status))

    t = threading.Thread(target=reader)
    t.start()
    try:
        for n, version in enumerate(("1.0.0", "1.1.0", "1.2.0")):
            ws = workspace.parent / f"ws-{version}"
            ws.mkdir()
            make_build(ws, version=version, files={f"f{i}.bin": os.urandom(200_000) for i in range(20)})
            assert run_publish(ws, gateway, "linux", "").returncode == 0
        end = time.monotonic() + 10
        while "1.2.0" not in seen and time.monotonic() < end:
            time.sleep(0.05)
    finally:
        done.set()
        t.join()
    assert not broken
    assert "1.2.0" in seen


def test_an_installed_application_updates_from_the_bucket(tmp_path, gateway, launcher_exe):
    """An installation whose server URL is the bucket's public URL updates
    through anonymous GETs: the big file through a patch the publisher made
    from the bucket's copy of the installed release."""
    import shutil
    import sysconfig

    from tesmor_testing.update_apps import make_release, tree

    build_json = json.dumps({"COMMUNITY_KEY": "key1",
                             "SERVER_URL": f"{gateway.endpoint}/{gateway.bucket}/{PREFIX}"}).encode()
    big = bytearray(os.urandom(9 * 1048576))
    old, manifest_name = make_release(tmp_path / "ws_old", "App", "1.0", {
        "build.json": build_json, "keep.txt": b"same", "gone.txt": b"bye", "big.bin": bytes(big)},
        launcher_exe, key=None)
    (tmp_path / "ws_old" / "launcher.py").write_text('app_name = "App"\n')
    r = run_publish(tmp_path / "ws_old", gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    big[5 * 1048576 + 7] ^= 0xFF
    ws = tmp_path / "ws_new"
    new, _ = make_release(ws, "App", "1.1", {
        "build.json": build_json, "keep.txt": b"same", "added/n.txt": b"new", "big.bin": bytes(big)},
        launcher_exe, key=None)
    (ws / "launcher.py").write_text('app_name = "App"\n')
    r = run_publish(ws, gateway, "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "patches: 2 from 1 earlier releases" in r.stdout  # big.bin and launcher.py
    area = f"{PREFIX}/key1/media/update/"
    patches = [k for k in gateway.keys(area + "delta/") if k.endswith("diff")]
    assert len(patches) == 2
    for key in patches:
        _, headers, _ = gateway.request("HEAD", f"/{gateway.bucket}/{key}")
        assert headers["cache-control"] == "public, max-age=31536000, immutable"
    gateway.public_read(area)

    app = tmp_path / "installed" / "App"
    shutil.copytree(old, app)
    paths = sysconfig.get_paths()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "PYTHONPATH": os.pathsep.join(dict.fromkeys([paths["platlib"], paths["purelib"]])),
           "TEST_RUNS": str(tmp_path / "runs.jsonl")}
    proc = subprocess.run([str(app / "App")], env=env, capture_output=True, text=True, timeout=120)
    assert json.loads((tmp_path / "runs.jsonl").read_text().splitlines()[0])["result"] is True, proc.stdout

    def installed():
        return {k: v for k, v in tree(app).items()
                if not k.startswith(".tesmor-update/") and k not in ("update_crash.log", "logs/app.log")}
    want = tree(ws / "publish" / new.name)
    end = time.monotonic() + 60
    while installed() != want and time.monotonic() < end:
        time.sleep(0.2)
    assert installed() == want
    patched = re.search(r"big\.bin: patched from the installed copy \w+ \((\d+) bytes\)", proc.stdout)
    moved = re.search(r"Downloaded (\d+) bytes in all", proc.stdout)
    assert patched and moved, proc.stdout
    assert int(moved.group(1)) < len(big) // 1000


def test_prune_keeps_exactly_what_is_needed(workspace, gateway):
    for version in ("1.0.0", "1.1.0", "1.2.0"):
        ws = workspace.parent / f"ws-{version}"
        ws.mkdir()
        make_build(ws, version=version, files={"a.txt": version.encode()})
        assert run_publish(ws, gateway, "linux", "").returncode == 0
    gateway.request("PUT", f"/{gateway.bucket}/{PREFIX}/unrelated/file", body=b"x")
    before = gateway.keys(PREFIX + "/")
    r = subprocess.run([TESMOR_CMD, "prune", "--to", f"s3://{gateway.bucket}/{PREFIX}", "--keep", "2",
                        "--dry-run"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert gateway.keys(PREFIX + "/") == before
    r = subprocess.run([TESMOR_CMD, "prune", "--to", f"s3://{gateway.bucket}/{PREFIX}", "--keep", "2"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[prune] key-***/media/update: Shop (linux) keeps 1.2.0, 1.1.0; removes 1.0.0" in r.stdout
    assert gateway.keys(PREFIX + "/") == {k: v for k, v in before.items() if "/Shop-1.0.0-Linux/" not in k}
    assert gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}")[0] == 200


@pytest.mark.parametrize("setting, ok, line", [
    (f'publish_to = "s3://releases/{PREFIX}"', True, "[publisher] object store: s3://releases/shop"),
    ('publish_to = "https://releases.example.com/"', False,
     "[publisher] builder.toml: [build] publish_to must be an object store location"),
])
def test_builder_toml_names_the_store(workspace, gateway, setting, ok, line):
    make_build(workspace)
    (workspace / "builder.toml").write_text(f"[build]\n{setting}\n")
    r = subprocess.run([TESMOR_CMD, "publish", "linux", ""], cwd=workspace, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == (0 if ok else 1), r.stdout + r.stderr
    assert line in r.stdout + r.stderr
    assert (AREA + MANIFEST in gateway.keys(AREA)) == ok


def test_staging_copies_only_what_changed_and_keeps_nothing_stale(workspace, gateway):
    folder, _ = make_build(workspace, files={"a.txt": b"one", "b.txt": b"bee"})
    assert run_publish(workspace, gateway, "linux", "").returncode == 0
    staged = workspace / "publish" / folder.name
    kept = (staged / "b.txt").stat().st_ino
    (workspace / "publish" / "stale.zip").write_bytes(b"old archive")
    (staged / "gone.txt").write_bytes(b"no longer built")
    (folder / "a.txt").write_bytes(b"two")  # same size, new bytes and time
    r = run_publish(workspace, gateway, "linux", "")
    assert r.returncode == 1 and "a published version is not changed" in r.stdout
    assert (staged / "a.txt").read_bytes() == b"two"
    assert (staged / "b.txt").stat().st_ino == kept
    assert not (staged / "gone.txt").exists() and not (workspace / "publish" / "stale.zip").exists()


def test_rollback_signs_an_earlier_release_in_the_store_anew(workspace, gateway):
    """--rollback-to re-signs a version the store holds (its build gone from
    this machine: the store's copy is checked against its signature), and
    refuses one whose files the store lacks."""
    ws = workspace
    for version in ("1.0.0", "1.1.0"):
        make_build(ws, version=version, files={"a.txt": version.encode() * 1000, "b.bin": os.urandom(3000)})
        if version == "1.0.0":
            subprocess.run([TESMOR_CMD, "keygen"], cwd=ws, check=True, capture_output=True)
        r = run_publish(ws, gateway, "linux", "")
        assert r.returncode == 0, r.stdout + r.stderr
    old_copy = gateway.request("GET", f"/{gateway.bucket}/{AREA}Shop-1.0.0-Linux/{MANIFEST}")[2]
    signature_before = gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}.minisig")[2]
    shutil.rmtree(ws / "build" / "Shop-1.0.0-Linux")

    r = run_publish(ws, gateway, "--rollback-to", "1.0.0", "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "manifest of 1.0.0: from the server, signature verified" in r.stdout
    status, _, served = gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}")
    assert (status, served) == (200, old_copy)
    signature = gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}.minisig")[2]
    assert signature != signature_before and b"version:1.0.0" in signature.replace(b"\t", b"")
    # Rolling back to the published version signs it anew (a later expiry).
    r = run_publish(ws, gateway, "--rollback-to", "1.0.0", "linux", "")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "nothing uploaded" not in r.stdout
    assert gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}.minisig")[2] != signature

    # The store lost a file of 1.1.0: signing its manifest would name it.
    gateway.request("DELETE", f"/{gateway.bucket}/{AREA}Shop-1.1.0-Linux/b.bin")
    r = run_publish(ws, gateway, "--rollback-to", "1.1.0", "linux", "")
    assert r.returncode == 1
    assert "the store lacks 1 files of 1.1.0 (e.g. Shop-1.1.0-Linux/b.bin): it is not published again" in r.stdout
    assert gateway.request("GET", f"/{gateway.bucket}/{AREA}{MANIFEST}")[2] == old_copy
    r = run_publish(ws, gateway, "--rollback-to", "0.9.0", "linux", "")
    assert r.returncode == 1 and "version 0.9.0 is not on the server" in r.stderr
