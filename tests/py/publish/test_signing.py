"""Release signing on the publishing side: keygen, the signature that
publish puts beside the manifest, checked by the real minisign tool, and
the cases where publish must not go ahead."""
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
    assert comment.endswith("\tapp:Shop\tversion:1.2.0\tos:linux\tarch:x64")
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
