"""Every example of the README's command table, run as written (build,
publish and serve are run by the release road)."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
BIN = Path(sys.executable).parent
ON_THE_ROAD = {"build", "publish", "serve"}


def examples():
    text = (REPO / "README.md").read_text()
    table = text[text.index("## Commands"):text.index("## Configuration")]
    return [m.group(1) for m in re.finditer(r"\| `([^`|]*tesmor-cmd[^`|]*)` \|\n", table)]


def test_every_readme_example_runs(tmp_path):
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs network namespaces (unshare -n)")
    found = examples()
    assert len(found) == 23
    # An installed project package for the market example.
    site = tmp_path / "site"
    (site / "shop_pkg").mkdir(parents=True)
    (site / "shop_pkg" / "__init__.py").write_text("")
    (site / "shop_pkg" / "tesmorconf.ini").write_text("[mode]\nname = project\n")
    ws = tmp_path / "ws"
    ws.mkdir()
    (tmp_path / "srv").mkdir()
    # An installed application for the update check.
    from tesmor_cmd import auto_update as au
    os_label, arch, _ = au._detect_platform()
    app = ws / "dist" / "Shop"
    app.mkdir(parents=True)
    (app / f"manifest--Shop-{os_label}-{arch}.json").write_text(json.dumps(
        {"app_name": "Shop", "version": "1.2.0", "os": os_label, "arch": arch, "files": {}}))
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ['PATH']}", PYTHONPATH=str(site))
    road = (REPO / "scripts" / "release_road.py").read_text()
    for example in found:
        command = re.search(r"tesmor-cmd (\S+)", example).group(1)
        if command in ON_THE_ROAD:
            assert f'TESMOR_CMD, "{command}"' in road or f"[TESMOR_CMD, \"{command}\"" in road, example
            continue
        # Its own network namespace: killport 8000 and the update check must
        # not reach anything of this machine.
        # A server root of the test's own instead of the example's system folder.
        example = example.replace("--root /srv/tesmor", f"--root {tmp_path / 'srv'}")
        r = subprocess.run(["unshare", "-n", "bash", "-c", example + (" >/dev/null" if "source" in example else "")],
                           cwd=ws, env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, f"{example}\n{r.stdout}\n{r.stderr}"
    assert (ws / "shop_pkg" / "tesmorconf.ini").exists()
    assert (ws / "vantorelle" / "order").is_dir() and (ws / "vantorelle" / "invoice").is_dir()
    assert (ws / ".github" / "workflows" / "vantorelle.yaml").is_file()
    assert (ws / "signing.pub").is_file() and (tmp_path / "srv" / ".tokens.json").is_file()
