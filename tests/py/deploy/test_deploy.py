"""CI workflow deployment: the env block rewrite and the written workflow."""
import subprocess
from pathlib import Path

import pytest
import yaml

import tesmor
from tesmor_cmd.deploy import _inject_env, _read_launcher_meta, deploy

ENV = {"APP_NAME": "Shop", "BASE_VERSION": "1.2.0", "COMMUNITY_KEY": "k"}
NEW_BLOCK = 'env:\n  APP_NAME: "Shop"\n  BASE_VERSION: "1.2.0"\n  COMMUNITY_KEY: "k"\n'


@pytest.mark.parametrize("template, expected", [
    # No env block: after a leading name: line, else at the very top.
    ("name: CI\non: push\n", "name: CI\n" + NEW_BLOCK + "on: push\n"),
    ("# comment\nname: CI\n", NEW_BLOCK + "# comment\nname: CI\n"),
    ("name: CI", NEW_BLOCK + "name: CI"),
    ("", NEW_BLOCK),
    # Entries keep their indent, others stay, missing keys follow the block.
    ('env:\n    APP_NAME: old # c\n  OTHER: x\njobs: {}\n',
     'env:\n    APP_NAME: "Shop"\n  OTHER: x\n  BASE_VERSION: "1.2.0"\n  COMMUNITY_KEY: "k"\njobs: {}\n'),
    # A trailing blank line belongs to the block; appended keys come after it.
    ('env:\n  APP_NAME: a\n\njobs: {}', 'env:\n  APP_NAME: "Shop"\n\n  BASE_VERSION: "1.2.0"\n'
     '  COMMUNITY_KEY: "k"\njobs: {}'),
    # Lower-case keys are not entries; "\r" of a rewritten line is dropped.
    ('env:\r\n  app_name: x\r\n  COMMUNITY_KEY : old\r\n', 'env:\r\n  app_name: x\r\n  COMMUNITY_KEY: "k"\n\n'
     '  APP_NAME: "Shop"\n  BASE_VERSION: "1.2.0"'),
    # A job-level env: is a block too and runs to the next unindented line.
    ('env:\n  APP_NAME: a\n  BASE_VERSION: b\n  COMMUNITY_KEY: c\njobs:\n  b:\n    env:\n'
     '      COMMUNITY_KEY: z\n    steps: []\nx: 1',
     'env:\n  APP_NAME: "Shop"\n  BASE_VERSION: "1.2.0"\n  COMMUNITY_KEY: "k"\njobs:\n  b:\n    env:\n'
     '      COMMUNITY_KEY: "k"\n    steps: []\n  APP_NAME: "Shop"\n  BASE_VERSION: "1.2.0"\nx: 1'),
    # Two top-level env: lines in a row: the second ends the first block.
    ('env:\nenv:\n', NEW_BLOCK + 'env:\n\n' + NEW_BLOCK[len('env:\n'):].rstrip('\n')),
])
def test_inject_env(template, expected):
    out = _inject_env(template, ENV)
    if expected.startswith("env:\r\n") or "jobs:\n  b:" in expected:
        # The order of appended keys is free; compare as a multiset of lines.
        assert sorted(out.split("\n")) == sorted(expected.split("\n"))
    else:
        assert out == expected


def test_inject_env_keeps_values_unescaped_and_is_stable():
    out = _inject_env("name: x\n", {"APP_NAME": 'a"b\\c'})
    assert out == 'name: x\nenv:\n  APP_NAME: "a"b\\c"\n'
    once = _inject_env("name: x\nenv:\n  APP_NAME: y\n", ENV)
    assert _inject_env(once, ENV) == once


def write_launcher(ws, text='app_name = "Shop"\nversion = "1.2.0"\n'):
    (ws / "launcher.py").write_text(text, encoding="utf-8")


def test_deploy_writes_a_valid_workflow(workspace, monkeypatch, capfd):
    monkeypatch.setenv("TESMOR_COMMUNITY_KEY", "key-xyz")
    write_launcher(workspace)
    workflow = workspace / ".github" / "workflows" / "vantorelle.yaml"
    workflow.parent.mkdir(parents=True)
    workflow.write_text("hand edit\n")
    # A workflow changed by hand is kept, and the refusal shows what would change.
    with pytest.raises(RuntimeError, match=r"differs from the workflow deploy writes.*deploy --force"):
        deploy()
    assert workflow.read_text() == "hand edit\n"
    shown = capfd.readouterr().out  # stderr on the command line
    assert shown.startswith("--- a/.github/workflows/vantorelle.yaml\n+++ b/.github/workflows/vantorelle.yaml\n")
    assert deploy(force=True) is None
    out = capfd.readouterr().out
    assert out.startswith("Overwriting .github/workflows/vantorelle.yaml, which had changes of its own (--force)\n")
    out = out.split("\n", 1)[1]
    # Once written, deploying again with the same settings needs no --force.
    assert deploy() is None
    capfd.readouterr()
    assert out.splitlines()[0] == "Deploy project success"
    assert "gh secret set COMMUNITY_KEY" in out and "key-***" in out and "key-xyz" not in out
    # The key stays out of the committed workflow: it names the repository secret.
    assert "key-xyz" not in workflow.read_text()
    # What the refusal showed is a unified diff that patch applies to the
    # edited file to give exactly what --force wrote.
    edited = workspace / "edited.yaml"
    edited.write_text("hand edit\n")
    subprocess.run(["patch", "-s", str(edited)], input=shown, text=True, check=True)
    assert edited.read_text() == workflow.read_text()
    doc = yaml.safe_load(workflow.read_text(encoding="utf-8"))
    assert doc["env"] == {"APP_NAME": "Shop", "BASE_VERSION": "1.2.0",
                          "COMMUNITY_KEY": "${{ secrets.COMMUNITY_KEY }}"}
    steps = [s.get("run", "") for job in doc["jobs"].values() for s in job["steps"]]
    assert any("pip install" in r and "tesmor" in r for r in steps)
    assert "tesmor-cmd build" in steps
    assert True in doc and doc[True]  # the "on:" triggers
    # Everything but the env entries is the template's text.
    tpl = (Path(tesmor.__file__).resolve().parent / "cmd" / "file" / "vantorelle.yaml").read_text()
    assert workflow.read_text() == _inject_env(tpl, {"APP_NAME": "Shop", "BASE_VERSION": "1.2.0",
                                                     "COMMUNITY_KEY": "${{ secrets.COMMUNITY_KEY }}"})


def test_deploy_failures(workspace, monkeypatch, tmp_path):
    with pytest.raises(RuntimeError, match="^launcher.py not found: "):
        deploy()
    assert not (workspace / ".github").exists()
    write_launcher(workspace, 'app_name = "Shop"\n')
    with pytest.raises(RuntimeError, match="^Cannot read version from launcher.py$"):
        _read_launcher_meta()
    write_launcher(workspace)
    assert _read_launcher_meta() == ("Shop", "1.2.0")
    monkeypatch.setattr(tesmor, "__file__", str(tmp_path / "nowhere" / "__init__.py"))
    with pytest.raises(RuntimeError, match="template not found"):
        deploy("ignored")
    assert (workspace / ".github" / "workflows").is_dir()
    assert not (workspace / ".github" / "workflows" / "vantorelle.yaml").exists()
