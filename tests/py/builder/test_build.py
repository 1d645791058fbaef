"""The build command end to end, with the stand-in compiler."""
import json
import os
import sys

import pytest

from tesmor_cmd import build as b


def test_build_produces_output_folder_manifest_and_build_json(build_workspace, compiler_record, capsys):
    ws = build_workspace
    (ws / "Shop.py").write_text("stale copy")
    b.build()
    out = capsys.readouterr().out

    dist = ws / "build" / "Shop-1.2.0-Linux"
    name = "manifest--Shop-linux-x64.json"
    assert dist.is_dir() and not (ws / "build" / "Shop.dist").exists()
    assert not (ws / "Shop.py").exists()
    assert not list(dist.rglob("node_modules"))
    assert (ws / "build" / name).read_bytes() == (dist / name).read_bytes()
    assert (dist / "build.json").read_text(encoding="utf-8") == '{\n  "COMMUNITY_KEY": "kéy-123"\n}'

    manifest = json.loads((dist / name).read_text(encoding="utf-8"))
    assert list(manifest) == ["app_name", "version", "os", "arch", "files"]
    assert manifest["app_name"] == "Shop" and manifest["version"] == "1.2.0"
    assert set(manifest["files"]) == {"Shop", "lib/big.bin", "apps.json"}
    big = manifest["files"]["lib/big.bin"]
    assert list(big) == ["size", "sha256", "block_size", "blocks"]
    assert big["size"] == 8 * 1024 * 1024 + 4352 and len(big["blocks"]) == 9

    # The discovered apps ran with no command-line arguments.
    assert json.loads((ws / "apps.json").read_text())["argv"] == sys.argv[:1]

    # The compiler got exactly the argument list (placeholder dropped), ran
    # in the workspace with the prepared environment.
    rec = compiler_record()
    args = b.build_compiler_args("Shop", "1.2.0", "linux", "--linux-icon=logo.png", b.load_config())
    assert rec["args"] == args[1:]
    assert os.path.realpath(rec["cwd"]) == os.path.realpath(ws)
    assert rec["env"] == {"DJANGO_SETTINGS_MODULE": "tesmor.server.server.settings", "RUN_MAIN": "true",
                          "PYTHONPATH": f"{ws}:{ws}/tesmor", "PYTHONIOENCODING": "utf-8"}
    assert os.environ["RUN_MAIN"] == "true"

    lines = out.splitlines()
    expected_in_order = [
        "[builder] app: Shop  version: 1.2.0",
        "[builder] apps.json generated",
        "[builder] platform: Linux (linux/x64)",
        "[builder] Tesmor args: " + " ".join(args[1:]),
        "Tesmor-Options: compiling with TESMOR in mode standalone; nuitka stays lower-case",
        "Tesmor:WARNING: a warning on stderr",
        "bad bytes \ufffd\ufffd end",
        "[builder] renamed: build/Shop.dist -> build/Shop-1.2.0-Linux",
        "[builder] removed: build/Shop-1.2.0-Linux/node_modules",
        "[builder] removed: build/Shop-1.2.0-Linux/web/node_modules",
        f"[builder] generated build/Shop-1.2.0-Linux/{name}: 3 files",
        f"[builder] copied to build/{name}",
        "[builder] build.json: build/Shop-1.2.0-Linux/build.json",
        "",
        "[builder] build complete!",
        "[builder] output dir: build/Shop-1.2.0-Linux",
        f"[builder] manifest: build/{name}",
        "",
    ]
    positions = [lines.index(x, i if x == "" else 0) for i, x in enumerate(expected_in_order)]
    assert [lines[p] for p in positions] == expected_in_order
    assert all(a < b2 for a, b2 in zip(positions[:4], positions[1:5]))
    assert lines[-1].startswith("[builder] total build time: 0 min ") and lines[-1].endswith(" sec")
    assert "kéy-123" not in out and "kéy" not in out  # the access key is never printed


def test_second_build_replaces_output_folder(build_workspace, capsys):
    b.build()
    stale = build_workspace / "build" / "Shop-1.2.0-Linux" / "stale.txt"
    stale.write_text("from an earlier build")
    b.build()
    assert not stale.exists()
    manifest = json.loads((build_workspace / "build" / "manifest--Shop-linux-x64.json").read_text())
    assert "stale.txt" not in manifest["files"]


def test_compiler_failure_stops_the_build(build_workspace, monkeypatch, capsys):
    monkeypatch.setenv("FAKE_NUITKA_EXIT", "1")
    with pytest.raises(RuntimeError) as err:
        b.build()
    assert str(err.value) == "Tesmor compilation failed, exit code: 1"
    out = capsys.readouterr().out
    assert "Tesmor: FATAL: simulated failure" in out
    assert "[builder] renamed" not in out
    assert out.splitlines()[-1].startswith("[builder] total build time: ")
    assert (build_workspace / "Shop.py").exists()  # left behind by a failed build


@pytest.mark.parametrize("env, is_ci", [
    ({"GITHUB_ACTIONS": "true"}, True),
    ({"GITHUB_ACTIONS": "True"}, False),
    ({"GITHUB_ACTIONS": "1"}, False),
    ({"GITEE_REPO": "any"}, True),
    ({"GITEE_PIPELINE_NAME": "p"}, True),
])
def test_ci_detection_and_missing_key(workspace, monkeypatch, capsys, env, is_ci):
    for var in ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "COMMUNITY_KEY",
                "APP_NAME", "BASE_VERSION"):
        monkeypatch.delenv(var, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(RuntimeError) as err:
        b.build()
    out = capsys.readouterr().out
    if is_ci:
        line = "[builder] CI environment detected but COMMUNITY_KEY is not set"
        assert str(err.value) == line and line in out.splitlines()
    else:  # not CI: gets as far as reading the (missing) launcher
        assert str(err.value) == f"launcher.py not found: {workspace}/launcher.py"
    assert out.splitlines()[-1].startswith("[builder] total build time: ")
    assert list(workspace.iterdir()) == []


def test_ci_build_takes_name_version_and_key_from_environment(build_workspace, monkeypatch, capsys):
    (build_workspace / "launcher.py").write_text("# no name or version lines\n")
    monkeypatch.setenv("GITEE_REPO", "org/shop")
    monkeypatch.setenv("COMMUNITY_KEY", "ci-key")
    monkeypatch.setenv("APP_NAME", "Shop")
    monkeypatch.setenv("BASE_VERSION", "2.0.0")
    b.build()
    dist = build_workspace / "build" / "Shop-2.0.0-Linux"
    assert json.loads((dist / "build.json").read_text()) == {"COMMUNITY_KEY": "ci-key"}


def test_lone_app_name_is_ignored(build_workspace, monkeypatch, capsys):
    monkeypatch.setenv("APP_NAME", "Other")
    b.build()
    assert "[builder] app: Shop  version: 1.2.0" in capsys.readouterr().out


def test_missing_compiler_output_reports_warning_then_manifest_error(build_workspace, monkeypatch, capsys):
    (build_workspace / "nuitka" / "__main__.py").write_text("print('Nuitka did nothing')\n")
    with pytest.raises(RuntimeError) as err:
        b.build()
    assert str(err.value) == "Build output directory does not exist: build/Shop-1.2.0-Linux"
    assert "[builder] warning: neither build/Shop.dist nor .app bundle exists" in capsys.readouterr().out


def test_kill_app_process_kills_processes_named_like_the_app(tmp_path, capsys):
    import shutil
    import subprocess
    exe = tmp_path / "shopdemo"
    shutil.copy("/bin/sleep", exe)
    proc = subprocess.Popen([str(exe), "30"])
    try:
        # The kernel names the process only once exec has finished.
        import time
        deadline = time.monotonic() + 5
        while open(f"/proc/{proc.pid}/comm").read().strip() != "shopdemo" and time.monotonic() < deadline:
            time.sleep(0.01)
        b.kill_app_process("SHOP")
        assert proc.wait(timeout=5) != 0
        assert f"[builder] killed leftover process: shopdemo (PID {proc.pid})" in capsys.readouterr().out
    finally:
        proc.kill()


def test_build_ships_the_workspace_public_keys_and_refuses_a_bad_file(build_workspace, capsys):
    from tesmor_cmd.keygen import keygen
    keygen()
    keygen_pub = (build_workspace / "signing.pub").read_text()
    second = "untrusted comment: rotation\nRWTRl1ntjpGl+i60ZRRfRLG80VyY3oOIC2q+K14bEviJFM/cyZEKSvso\n"
    (build_workspace / "signing.pub").write_text(keygen_pub + "\n" + second)
    b.build()
    info = json.loads((build_workspace / "build" / "Shop-1.2.0-Linux" / "build.json").read_text())
    assert info["PUBLIC_KEYS"] == [keygen_pub.splitlines()[1], second.splitlines()[1]]
    dist = build_workspace / "build" / "Shop-1.2.0-Linux"
    assert not [p for p in dist.rglob("*") if p.is_file() and b"untrusted comment: minisign secret" in p.read_bytes()]
    (build_workspace / "signing.pub").write_text("untrusted comment: x\nnot a key\n")
    with pytest.raises(RuntimeError, match="not a minisign public key"):
        b.build()
