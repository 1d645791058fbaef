"""Signed releases in the update client: an installation whose build.json
names signing keys updates only to a manifest whose minisign signature
verifies with one of them and names this release. Signatures and keys are
made with the real minisign tool."""
import json
import shutil
import subprocess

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
            "comment": lambda version: f"timestamp:1765600000\tapp:App\tversion:{version}"
                                       f"\tos:{os_label}\tarch:{arch}"}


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
    line = next(l for l in out.splitlines() if l.startswith("[Update] Update refused: "))
    assert reason in line and line.endswith(", skipping"), out
    assert [(r["version"], r["result"]) for r in runs] == [("1.0", False)], out
    assert {p: p.read_bytes() for p in app.rglob("*") if p.is_file()} == before
    assert not list((work / "tmp").iterdir())
