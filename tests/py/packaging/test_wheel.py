"""The packaging script wraps the compiled tesmor_cmd module into a wheel."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest
import tesmor_cmd

REPO = Path(__file__).resolve().parents[3]
SCRIPT = REPO / "tesmor_cmd" / "setup.py"
MODULE_NAME = "tesmor_cmd" + sysconfig.get_config_var("EXT_SUFFIX")
# In the wheel the module is the package's __init__, beside __main__.py.
PACKAGED_NAME = "tesmor_cmd/__init__" + sysconfig.get_config_var("EXT_SUFFIX")
PACKAGED_MAIN = "tesmor_cmd/__main__.py"
NOT_FOUND = [
    "No compiled tesmor_cmd extension found in build/. Run Nuitka first:",
    "  cmake -S . -B build/module -DTESMOR_MODULE_DIR=tesmor_cmd/build && cmake --build build/module",
]


@pytest.fixture
def script_dir(tmp_path):
    """A copy of the script's folder (with a glob character in its path)."""
    folder = tmp_path / "pkg[1]"
    folder.mkdir()
    shutil.copy(SCRIPT, folder / "setup.py")
    shutil.copy(SCRIPT.parent / "__main__.py", folder / "__main__.py")
    return folder


def bdist_wheel(folder, check=True):
    proc = subprocess.run([sys.executable, "setup.py", "bdist_wheel", "-d", "dist"], cwd=folder,
                          capture_output=True, text=True, timeout=300)
    if check:
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def the_wheel(folder):
    wheels = list((folder / "dist").glob("*.whl"))
    assert len(wheels) == 1
    return wheels[0]


@pytest.mark.parametrize("present", [None, [], ["tesmor_cmd.pyd", "other.so", "tesmor_cmd_dir.so/"]])
def test_no_compiled_module_stops_with_the_build_command(script_dir, present):
    if present is not None:
        (script_dir / "build").mkdir()
        for name in present:
            if name.endswith("/"):
                (script_dir / "build" / name).mkdir()
            else:
                (script_dir / "build" / name).write_bytes(b"x")
    proc = bdist_wheel(script_dir, check=False)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == NOT_FOUND
    assert not (script_dir / "dist").exists()


def test_wheel_installs_into_a_fresh_environment_and_runs(script_dir, tmp_path):
    compiled = Path(tesmor_cmd.__file__)
    (script_dir / "build").mkdir()
    shutil.copy2(compiled, script_dir / "build" / MODULE_NAME)
    proc = bdist_wheel(script_dir)
    assert f"[build_prebuilt_ext] {script_dir / 'build' / MODULE_NAME} -> " in proc.stdout

    wheel = the_wheel(script_dir)
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        assert PACKAGED_NAME in names  # under the tool's name for the package's module
        assert zf.read(PACKAGED_NAME) == compiled.read_bytes()
        assert zf.read(PACKAGED_MAIN) == (SCRIPT.parent / "__main__.py").read_bytes()
        metadata = zf.read("tesmor_cmd-0.1.32.dist-info/METADATA").decode()
    lines = set(metadata.replace("Name: tesmor-cmd", "Name: tesmor_cmd").splitlines())
    assert {"Name: tesmor_cmd", "Version: 0.1.32", "Summary: Tesmor CMD library",
            "Requires-Python: >=3.10, <3.14"} <= lines

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    py = venv / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
                   check=True, timeout=300, capture_output=True)
    code = ("import json, tesmor_cmd, tesmor_cmd.baseurl as b; "
            "print(json.dumps([tesmor_cmd.__file__, b.baseurl()]))")
    out = subprocess.run([str(py), "-c", code], cwd=tmp_path, check=True, capture_output=True, text=True,
                         timeout=60, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"}).stdout
    location, url = json.loads(out)
    assert Path(location).is_relative_to(venv) and Path(location).as_posix().endswith(PACKAGED_NAME)
    assert url == "http://127.0.0.1:8000/"
    r = subprocess.run([str(py), "-m", "tesmor_cmd", "baseurl"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=60, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert (r.returncode, r.stdout) == (0, "http://127.0.0.1:8000/\n"), r.stderr


def test_first_of_two_compiled_files_is_packaged(script_dir):
    build = script_dir / "build"
    build.mkdir()
    for name in ("tesmor_cmd_b.so", "tesmor_cmd_a.so"):
        (build / name).write_bytes(name.encode())
    first = os.listdir(build)[0]  # the file system's listing order
    bdist_wheel(script_dir)
    with zipfile.ZipFile(the_wheel(script_dir)) as zf:
        assert sorted(n for n in zf.namelist() if not n.startswith("tesmor_cmd-0.1.32.dist-info/")) == \
            sorted([PACKAGED_MAIN, PACKAGED_NAME])
        assert zf.read(PACKAGED_NAME) == first.encode()


def test_the_build_command_writes_the_module_next_to_the_script(tmp_path):
    # The command the script names, configured for real; CMake's file API
    # reports where the module will be written (compiling it is what the
    # project's setup does anyway).
    command = NOT_FOUND[1].strip().split(" && ")[0].split()
    # Configured in a folder of the test's own: a build folder inside the
    # checkout would tie it to this checkout's path.
    build_dir = tmp_path / "module"
    command[command.index("-B") + 1] = str(build_dir)
    query = build_dir / ".cmake" / "api" / "v1" / "query" / "client-tesmor-test"
    query.mkdir(parents=True, exist_ok=True)
    (query / "query.json").write_text(json.dumps({"requests": [{"kind": "codemodel", "version": 2}]}))
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}")
    subprocess.run(command, cwd=REPO, env=env, check=True, capture_output=True, timeout=300)
    reply = build_dir / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    codemodel = json.loads((reply / index["reply"]["client-tesmor-test"]["query.json"]["responses"][0]
                            ["jsonFile"]).read_text())
    targets = {t["name"]: t["jsonFile"] for t in codemodel["configurations"][0]["targets"]}
    target = json.loads((reply / targets["tesmor_cmd"]).read_text())
    artifact = Path(target["artifacts"][0]["path"])
    if not artifact.is_absolute():
        artifact = build_dir / artifact
    assert artifact == REPO / "tesmor_cmd" / "build" / MODULE_NAME
