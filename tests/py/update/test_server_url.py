"""An installed application talks to the server its build.json names
(SERVER_URL, from the workspace's builder.toml), and to the compiled-in base
URL when build.json names none or something that is no plain http(s) URL."""
import json
import os
import subprocess
import sysconfig

import pytest

from tesmor_testing.update_apps import make_release

# Port 1 on loopback refuses at once: the check stops after printing its URL.
GOOD = "http://127.0.0.1:1/updates"


@pytest.mark.parametrize("server_url, used", [
    (GOOD, GOOD + "/"),
    ("HTTP://127.0.0.1:1/", "http://127.0.0.1:1/"),
    (None, "base"),
    ("ftp://127.0.0.1:1/", "base"),
    ("http://user:secret@127.0.0.1:1/", "base"),
    ("http://127.0.0.1:1/?x=1", "base"),
    (42, "base"),
])
def test_update_check_uses_the_build_s_server_url(tmp_path, launcher_exe, server_url, used):
    from tesmor_cmd.baseurl import baseurl

    folder, manifest = make_release(tmp_path / "ws", "Shop", "1.0.0", {"a.txt": b"a"}, launcher_exe)
    build = {"COMMUNITY_KEY": "key1"}
    if server_url is not None:
        build["SERVER_URL"] = server_url
    (folder / "build.json").write_text(json.dumps(build))
    paths = sysconfig.get_paths()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
           "PYTHONPATH": os.pathsep.join(dict.fromkeys([paths["platlib"], paths["purelib"]])),
           "TEST_RUNS": str(tmp_path / "runs.jsonl")}
    proc = subprocess.run([str(folder / "Shop")], env=env, capture_output=True, text=True, timeout=60)
    base = baseurl() if used == "base" else used
    assert f"[Update] Manifest URL: {base.rstrip('/')}/***/media/update/{manifest}" in proc.stdout, \
        proc.stdout + proc.stderr
    assert json.loads((tmp_path / "runs.jsonl").read_text())["result"] is False
