"""Release signing on the publishing side: keygen, the signature that
publish puts beside the manifest, checked by the real minisign tool, and
the cases where publish must not go ahead."""
import re
import shutil
import subprocess

import pytest

from tesmor_testing.publishing import make_build
from tesmor_cmd.keygen import keygen
from tesmor_cmd.publish import publish

pytestmark = pytest.mark.skipif(not shutil.which("minisign"), reason="needs minisign")
P = "[publisher] "


def test_keygen_writes_a_private_secret_and_a_committable_public_key(workspace, private_config, capfd,
                                                                    monkeypatch):
    keygen()
    secret, public = private_config / "signing.key", workspace / "signing.pub"
    assert secret.stat().st_mode & 0o777 == 0o600
    assert public.read_text().startswith("untrusted comment: minisign public key ")
    assert not [p for p in workspace.rglob("*") if p.name.endswith(".key")]
    out = capfd.readouterr().out
    assert str(secret) in out and secret.read_text().splitlines()[1] not in out
    # Never replaced; a new key for rotation is added beside the old one.
    before = secret.read_bytes()
    with pytest.raises(RuntimeError, match="already exists"):
        keygen()
    assert secret.read_bytes() == before
    monkeypatch.setenv("TESMOR_SIGNING_KEY", str(private_config / "next.key"))
    keygen()
    assert len([l for l in public.read_text().splitlines() if not l.startswith("untrusted")]) == 2


@pytest.mark.parametrize("key_maker", ["keygen", "minisign"])
def test_published_manifest_verifies_with_minisign(workspace, update_server, base_url, monkeypatch,
                                                   tmp_path, capfd, key_maker):
    folder, manifest = make_build(workspace)
    base_url(update_server.url)
    monkeypatch.setenv("TESMOR_UPLOAD_TOKEN", update_server.token)
    if key_maker == "keygen":
        keygen()
    else:  # a key pair made by minisign itself, without a password
        subprocess.run(["minisign", "-G", "-W", "-p", str(workspace / "signing.pub"),
                        "-s", str(tmp_path / "mine.key")], check=True, capture_output=True)
        monkeypatch.setenv("TESMOR_SIGNING_KEY", str(tmp_path / "mine.key"))
    assert publish("linux", "c") is True, capfd.readouterr().out
    area = update_server.root / "key-123" / "media" / "update"
    sig = area / (manifest + ".minisig")
    r = subprocess.run(["minisign", "-V", "-m", str(area / manifest), "-x", str(sig),
                        "-p", str(workspace / "signing.pub")], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    comment = sig.read_text().splitlines()[2]
    assert comment.startswith("trusted comment: timestamp:")
    assert "\tapp:Shop\tversion:1.2.0\tos:linux\tarch:x64\tseq:" in comment
    # A changed byte is caught by the same tool.
    (area / manifest).write_bytes((area / manifest).read_bytes() + b" ")
    assert subprocess.run(["minisign", "-V", "-m", str(area / manifest), "-x", str(sig),
                           "-p", str(workspace / "signing.pub")], capture_output=True).returncode != 0


def other_public_key(tmp_path):
    subprocess.run(["minisign", "-G", "-W", "-p", str(tmp_path / "o.pub"), "-s", str(tmp_path / "o.key")],
                   check=True, capture_output=True)
    return (tmp_path / "o.pub").read_text()


@pytest.mark.parametrize("setup, message", [
    ("no key", "signing key not found at "),
    ("key not listed", "is not in signing.pub"),
    ("key readable by others", "cannot sign the release: permissions 0644"),
    ("encrypted key", "encrypted with a password"),
])
def test_publish_refuses_what_apps_could_not_verify(workspace, scripted_server, base_url, capfd,
                                                    private_config, tmp_path, setup, message):
    make_build(workspace)
    base_url(scripted_server.url)
    if setup == "no key":
        (workspace / "signing.pub").write_text(other_public_key(tmp_path))
    elif setup == "key not listed":
        keygen()
        (workspace / "signing.pub").write_text(other_public_key(tmp_path))
    elif setup == "key readable by others":
        keygen()
        (private_config / "signing.key").chmod(0o644)
    else:
        key = private_config / "signing.key"
        key.parent.mkdir(parents=True)
        subprocess.run(["minisign", "-G", "-p", str(workspace / "signing.pub"), "-s", str(key)],
                       input=b"pw\npw\n", check=True, capture_output=True)
        key.chmod(0o600)
    capfd.readouterr()
    assert publish("linux", "c") is False
    last = capfd.readouterr().out.splitlines()[-1]
    assert last.startswith(P) and message in last, last
    assert scripted_server.requests == []


def minisign_verify(manifest, sig, public_line, tmp_path):
    """Checks one signature file with minisign and one public key; returns
    the trusted comment's fields."""
    pub = tmp_path / "one.pub"
    pub.write_text("untrusted comment: k\n" + public_line + "\n")
    r = subprocess.run(["minisign", "-V", "-m", str(manifest), "-x", str(sig), "-p", str(pub)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    comment = sig.read_text().splitlines()[2].removeprefix("trusted comment: ")
    return dict(part.split(":", 1) for part in comment.split("\t"))


def public_lines(workspace):
    return [l for l in (workspace / "signing.pub").read_text().splitlines() if not l.startswith("untrusted")]


def test_rotation_rollback_and_revocation_through_the_reference_server(workspace, update_server, base_url,
                                                                       private_config, tmp_path, capfd,
                                                                       monkeypatch):
    """One developer's year: a first release, a key rotation (both keys sign),
    a deliberate rollback re-signed from what the server holds, then the old
    key revoked. Every signature is checked by minisign itself."""
    import hashlib
    import time

    base_url(update_server.url)
    monkeypatch.setenv("TESMOR_UPLOAD_TOKEN", update_server.token)
    area = update_server.root / "key-123" / "media" / "update"
    name = "manifest--Shop-linux-x64.json"
    manifest = area / name
    keygen()
    make_build(workspace, version="1.0.0")
    started = int(time.time())
    assert publish("linux", "c") is True, capfd.readouterr().out
    f = minisign_verify(manifest, area / (name + ".minisig"), public_lines(workspace)[0], tmp_path)
    assert f["version"] == "1.0.0" and int(f["seq"]) >= started
    assert f["area"] == hashlib.sha256(b"key-123").hexdigest()[:16] and "key-123" not in f.values()
    assert started + 90 * 86400 <= int(f["expires"]) <= time.time() + 90 * 86400
    first_seq = int(f["seq"])
    old_manifest = manifest.read_bytes()

    # Rotation: the next key beside the old one; from now on both sign.
    keygen(rotate=True)
    assert (private_config / "signing-2.key").stat().st_mode & 0o777 == 0o600
    old_pub, new_pub = public_lines(workspace)
    make_build(workspace, version="1.2.0")
    assert publish("linux", "c", expires_days=7) is True, capfd.readouterr().out
    f1 = minisign_verify(manifest, area / (name + ".minisig"), old_pub, tmp_path)
    f2 = minisign_verify(manifest, area / (name + ".minisig.2"), new_pub, tmp_path)
    assert f1 == f2 and f1["version"] == "1.2.0" and int(f1["seq"]) > first_seq
    assert int(f1["expires"]) <= time.time() + 7 * 86400
    # Both signatures also stay in the version folder, for a later rollback.
    assert (area / "Shop-1.2.0-Linux" / (name + ".minisig.2")).read_bytes() == (area / (name + ".minisig.2")).read_bytes()

    # A deliberate rollback to 1.0.0, whose build is gone from this machine:
    # the server's copy is re-signed after its old signature is checked.
    shutil.rmtree(workspace / "build" / "Shop-1.0.0-Linux")
    capfd.readouterr()
    assert publish("linux", "c", rollback_to="1.0.0") is True
    out = capfd.readouterr().out
    assert "manifest of 1.0.0: from the server, signature verified" in out, out
    assert manifest.read_bytes() == old_manifest
    f3 = minisign_verify(manifest, area / (name + ".minisig.2"), new_pub, tmp_path)
    assert f3["version"] == "1.0.0" and int(f3["seq"]) > int(f1["seq"])
    # A version the server never had is not invented.
    assert publish("linux", "c", rollback_to="0.9.0") is False
    assert "version 0.9.0 is not on the server" in capfd.readouterr().out
    # A tampered copy on the server is not signed anew.
    folder_manifest = area / "Shop-1.2.0-Linux" / name
    folder_manifest.write_text(folder_manifest.read_text().replace("1.2.0", "1.2.0 "))
    shutil.rmtree(workspace / "build" / "Shop-1.2.0-Linux")
    make_build(workspace, version="1.3.0")
    assert publish("linux", "c", rollback_to="1.2.0") is False
    assert "carries no signature of that release" in capfd.readouterr().out
    assert manifest.read_bytes() == old_manifest

    # Revoking the old key: it leaves signing.pub, stops signing, and every
    # later release carries its revocation.
    old_id = (area / (name + ".minisig")).read_text().splitlines()[0].split()[-1]
    keygen(revoke=old_id)
    assert public_lines(workspace) == [new_pub]
    assert publish("linux", "c") is True
    out = capfd.readouterr().out
    assert f"key {old_id} is revoked in signing.revoked" in out, out
    assert not (area / (name + ".minisig.2")).exists()
    f4 = minisign_verify(manifest, area / (name + ".minisig"), new_pub, tmp_path)
    assert f4["version"] == "1.3.0" and f4["revoke"] == old_id and int(f4["seq"]) > int(f3["seq"])


@pytest.mark.parametrize("call, message", [
    (lambda: keygen(rotate=True), "no signing key at "),
    (lambda: keygen(revoke="not-a-key-id"), "not a key id (16 hex digits"),
])
def test_keygen_refuses_what_it_cannot_do(workspace, call, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        call()
    assert not (workspace / "signing.pub").exists() and not (workspace / "signing.revoked").exists()


def test_every_configured_key_signs(workspace, update_server, base_url, tmp_path, monkeypatch, capfd):
    """TESMOR_SIGNING_KEY may name several keys (as CI secret files); each
    signs, in the order given."""
    make_build(workspace)
    base_url(update_server.url)
    monkeypatch.setenv("TESMOR_UPLOAD_TOKEN", update_server.token)
    for name in ("a", "b"):
        subprocess.run(["minisign", "-G", "-W", "-p", str(tmp_path / f"{name}.pub"), "-s",
                        str(tmp_path / f"{name}.key")], check=True, capture_output=True)
    (workspace / "signing.pub").write_text((tmp_path / "b.pub").read_text() + (tmp_path / "a.pub").read_text())
    monkeypatch.setenv("TESMOR_SIGNING_KEY", f"{tmp_path / 'a.key'}:{tmp_path / 'b.key'}")
    assert publish("linux", "c") is True, capfd.readouterr().out
    manifest = update_server.root / "key-123" / "media" / "update" / "manifest--Shop-linux-x64.json"
    for suffix, key in ((".minisig", "a"), (".minisig.2", "b")):
        minisign_verify(manifest, manifest.with_name(manifest.name + suffix),
                        (tmp_path / f"{key}.pub").read_text().splitlines()[1], tmp_path)
