"""Signed releases in the update client: an installation whose build.json
names signing keys updates only to a manifest whose minisign signature
verifies with one of them and names this release. Signatures and keys are
made with the real minisign tool."""
import hashlib
import json
import shutil
import subprocess
import time

import pytest

pytestmark = pytest.mark.skipif(not shutil.which("minisign"), reason="needs minisign")


def minisign_key(folder):
    folder.mkdir(parents=True)
    subprocess.run(["minisign", "-G", "-W", "-p", str(folder / "k.pub"), "-s", str(folder / "k.key")],
                   check=True, capture_output=True)
    return folder / "k.key", (folder / "k.pub").read_text().splitlines()[1]


def minisign_sign(path, key, comment):
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(path), "-t", comment],
                   check=True, capture_output=True)


@pytest.fixture
def signed(tmp_path, launcher_exe):
    from tesmor_cmd import auto_update as au
    from tesmor_testing.update_apps import make_release, serve_release

    old, manifest_name = make_release(tmp_path / "ws_old", "App", "1.0", {"a.txt": b"old"}, launcher_exe)
    new, _ = make_release(tmp_path / "ws_new", "App", "1.1", {"a.txt": b"new"}, launcher_exe)
    www = tmp_path / "www"
    area = serve_release(www, new, manifest_name)
    app = tmp_path / "inst" / "App"
    shutil.copytree(old, app)
    os_label, arch, _ = au._detect_platform()
    keys = {name: minisign_key(tmp_path / "keys" / name) for name in ("A", "B")}
    return {"app": app, "www": www, "manifest": area / manifest_name, "keys": keys,
            "comment": lambda version: release_comment(version, os_label, arch)}


def release_comment(version, os_label, arch, seq=1765600000, area="key1", expires=None, extra=""):
    """The trusted comment the publisher writes (area given by its access key)."""
    expires = int(time.time()) + 86400 if expires is None else expires
    area_id = hashlib.sha256(area.encode()).hexdigest()[:16]
    return (f"timestamp:1765600000\tapp:App\tversion:{version}\tos:{os_label}\tarch:{arch}"
            f"\tseq:{seq}\tarea:{area_id}\texpires:{expires}{extra}")


def flip_signature(sig):
    lines = sig.read_text().splitlines()
    lines[1] = lines[1][:20] + ("A" if lines[1][20] != "A" else "B") + lines[1][21:]
    sig.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("trusted, signer, version, spoil, reason", [
    # Rotation: the installation trusts two keys; either one signs.
    (["B", "A"], "A", "1.1", None, None),
    (["A"], "A", "1.1", lambda m, s: m.write_bytes(m.read_bytes() + b" "), "does not match the file"),
    (["A"], "A", "1.1", lambda m, s: flip_signature(s), "release signature not valid"),
    (["B"], "A", "1.1", None, "which is not a trusted key"),
    (["A"], "A", "1.0", None, "for another release (version: 1.0, expected 1.1)"),
    (["A"], "A", "1.1", lambda m, s: s.unlink(), "release signature unavailable (HTTP Error 404"),
    (["A"], "A", "1.1", lambda m, s: s.write_text("untrusted comment: x\n"), "not a minisign signature"),
])
def test_signature_decides_the_update(signed, run_scene, trusted, signer, version, spoil, reason):
    app, manifest = signed["app"], signed["manifest"]
    build_json = app / "build.json"
    info = json.loads(build_json.read_text())
    info["PUBLIC_KEYS"] = [signed["keys"][k][1] for k in trusted]
    build_json.write_text(json.dumps(info))
    minisign_sign(manifest, signed["keys"][signer][0], signed["comment"](version))
    if spoil:
        spoil(manifest, manifest.with_name(manifest.name + ".minisig"))
    before = {p: p.read_bytes() for p in app.rglob("*") if p.is_file()}
    out, runs, _, work = run_scene(app / "App", nginx_root=signed["www"], wait_runs=1 if reason else 2)
    if reason is None:
        assert "[Update] Release signature verified" in out
        assert [r["version"] for r in runs] == ["1.0", "1.1"], out
        assert (app / "a.txt").read_bytes() == b"new"
        return
    line = next(l for l in out.splitlines() if l.startswith("[Update] Update check failed: "))
    assert reason in line and line.endswith(", skipping"), out
    assert [(r["version"], r["result"]) for r in runs] == [("1.0", False)], out
    assert {p: p.read_bytes() for p in app.rglob("*") if p.is_file()} == before
    assert not list((work / "tmp").iterdir())


@pytest.fixture
def two_releases(tmp_path, launcher_exe):
    """Releases 1.0 and 1.1 of App (access key key1), and keys A and B."""
    from tesmor_cmd import auto_update as au
    from tesmor_testing.update_apps import make_release

    rel = {v: make_release(tmp_path / f"ws_{v}", "App", v, {"a.txt": v.encode()}, launcher_exe)[0]
           for v in ("1.0", "1.1")}
    os_label, arch, _ = au._detect_platform()
    keys = {name: minisign_key(tmp_path / "keys" / name) for name in ("A", "B")}
    return {"releases": rel, "keys": keys, "os": os_label, "arch": arch,
            "manifest": f"manifest--App-{os_label}-{arch}.json"}


NOW = int(time.time())


@pytest.mark.parametrize("installed, served, trusted, signers, state, claims, reason", [
    # Replays: whoever controls the server serves what was once genuinely signed.
    ("1.0", "1.1", "A", "A", {"sequence": 1765600100}, {"seq": 1765600000},
     "release is older than the one installed (sequence 1765600000 < 1765600100)"),
    ("1.0", "1.1", "A", "A", {}, {"area": "key2"}, "release was published for another area ("),
    ("1.0", "1.1", "A", "A", {}, {"expires": NOW - 60}, "release signature expired on "),
    ("1.0", "1.1", "A", "A", {}, {"old_format": True}, "release signature has no sequence number"),
    # A deliberate rollback is a newer release of an older version.
    ("1.1", "1.0", "A", "A", {"sequence": 1765600000}, {"seq": 1765600050}, None),
    # A build that has just rotated keys: releases carry a signature per key.
    ("1.0", "1.1", "AB", "AB", {"sequence": 1765600100}, {"seq": 1765600000},
     "release is older than the one installed"),
    ("1.0", "1.1", "B", "AB", {"sequence": 1765600000}, {"seq": 1765600050}, None),
    # Revocation: a key the installation was told of is never trusted again,
    # whatever build.json says; a release signed by another key tells it.
    ("1.0", "1.1", "AB", "A", {"revoked": ["KEY-A"]}, {}, "which has been revoked)"),
    ("1.0", "1.1", "AB", "B", {}, {"revoke": "A"}, None),
])
def test_replays_are_refused_and_deliberate_moves_taken(two_releases, tmp_path, run_scene, installed, served,
                                                         trusted, signers, state, claims, reason):
    r = two_releases
    keys = r["keys"]
    ids = {k: key_ids(keys[k][1]) for k in keys}
    app = tmp_path / "inst" / "App"
    shutil.copytree(r["releases"][installed], app)
    info = json.loads((app / "build.json").read_text())
    info["PUBLIC_KEYS"] = [keys[k][1] for k in trusted]
    (app / "build.json").write_text(json.dumps(info))
    if state:
        (app / ".tesmor-trust.json").write_text(json.dumps(
            {**state, "revoked": [ids["A"] if x == "KEY-A" else x for x in state.get("revoked", [])]}))
    www = tmp_path / "www"
    area = www / "key1" / "media" / "update"
    area.mkdir(parents=True)
    shutil.copytree(r["releases"][served], area / r["releases"][served].name)
    manifest = area / r["manifest"]
    shutil.copy2(r["releases"][served] / r["manifest"], manifest)
    seq = claims.get("seq", 1765600000)
    if claims.get("old_format"):
        comment = f"timestamp:1765600000\tapp:App\tversion:{served}\tos:{r['os']}\tarch:{r['arch']}"
    else:
        comment = release_comment(served, r["os"], r["arch"], seq=seq, area=claims.get("area", "key1"),
                                  expires=claims.get("expires"),
                                  extra=f"\trevoke:{ids[claims['revoke']]}" if "revoke" in claims else "")
    for i, k in reversed(list(enumerate(signers))):  # .minisig by the first key, .minisig.2 by the next
        minisign_sign(manifest, keys[k][0], comment)
        if i:
            manifest.with_name(manifest.name + ".minisig").rename(manifest.with_name(f"{manifest.name}.minisig.{i + 1}"))
    before = {p: p.read_bytes() for p in app.rglob("*") if p.is_file()}
    out, runs, _, _ = run_scene(app / "App", nginx_root=www, wait_runs=1 if reason else 2)
    trust = json.loads((app / ".tesmor-trust.json").read_text()) if (app / ".tesmor-trust.json").exists() else {}
    if reason:
        line = next(l for l in out.splitlines() if l.startswith("[Update] Update check failed: "))
        assert reason in line and line.endswith(", skipping"), out
        # The application started anyway, and nothing changed.
        assert [(x["version"], x["result"]) for x in runs] == [(installed, False)], out
        assert {p: p.read_bytes() for p in app.rglob("*") if p.is_file()} == before
        return
    direction = "rollback" if served < installed else "upgrade"
    assert f"[Update] {direction} needed: binary={installed}" in out, out
    assert [x["version"] for x in runs] == [installed, served], out
    assert (app / "a.txt").read_bytes() == served.encode()
    # The new version, once started, made the release's sequence its floor.
    assert trust["sequence"] == seq, out
    if "revoke" in claims:
        assert trust["revoked"] == [ids[claims["revoke"]]]
        assert "never trusted again" in out


def key_ids(public_line):
    """The key id of a minisign public key line, as minisign prints it."""
    import base64
    return base64.b64decode(public_line)[2:10][::-1].hex().upper()
