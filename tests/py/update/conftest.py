"""Fixtures of the update client tests: real nginx, the fault server, and the
launcher executable of an "installed application"."""
import shutil

import pytest

from servers import FaultServer, Nginx


@pytest.fixture
def nginx(tmp_path):
    """Factory: nginx(root, max_ranges=None) -> a started Nginx, stopped at teardown."""
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed")
    started = []

    def start(root, max_ranges=None):
        server = Nginx(root, tmp_path / f"nginx{len(started)}", max_ranges=max_ranges).start()
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def fault_server():
    server = FaultServer().start()
    yield server
    server.stop()


# --- installed applications -------------------------------------------------

import json  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import sysconfig  # noqa: E402
from pathlib import Path  # noqa: E402

HERE = Path(__file__).resolve().parent

LAUNCHER_PY = '''import json, os, sys
APP_NAME = "{app}"
VERSION = "{version}"
calls = []
class Label:
    def config(self, **kw): calls.append(["config", kw["text"]])
    def update(self): calls.append(["label.update"])
class Bar:
    def __setitem__(self, key, value): calls.append([key, value])
    def update(self): calls.append(["bar.update"])
from tesmor_cmd.auto_update import check_update, _app_dir
widgets = os.environ.get("TEST_WIDGETS", "label,bar")
result = check_update(APP_NAME, VERSION, Label() if "label" in widgets else None,
                      Bar() if "bar" in widgets else None)
with open(os.environ["TEST_RUNS"], "a") as f:
    f.write(json.dumps({{"version": VERSION, "result": result, "calls": calls,
                        "app_dir": _app_dir()}}) + "\\n")
sys.exit(0)
'''


@pytest.fixture(scope="session")
def launcher_exe(tmp_path_factory):
    """The compiled launcher (embeds the test interpreter's Python)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler for the application launcher")
    out = tmp_path_factory.mktemp("launcher") / "launcher"
    cfg = sysconfig.get_config_var
    libdir = cfg("LIBDIR")
    cmd = [cc, str(HERE / "app_launcher.c"), "-o", str(out), "-I", sysconfig.get_paths()["include"],
           "-L", libdir, f"-lpython{cfg('LDVERSION')}", f"-Wl,-rpath,{libdir}", "-ldl", "-lm",
           "-lpthread", "-lutil"]
    if not cfg("Py_ENABLE_SHARED"):
        cmd += ["-L", cfg("LIBPL"), "-Xlinker", "-export-dynamic"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip("cannot build the embedding launcher: " + proc.stderr[-500:])
    return out


def make_release(ws, app, version, files, launcher_exe, key="key1"):
    """build/<App>-<version>-<Display>/ with the launcher, launcher.py, files and
    build.json, and its release manifest written by the builder's code.
    Returns (folder, manifest name)."""
    from tesmor_cmd import auto_update as au
    from tesmor_cmd import build

    os_label, arch, display = au._detect_platform()
    folder_name = f"{app}-{version}-{display}"
    folder = ws / "build" / folder_name
    folder.mkdir(parents=True)
    shutil.copy2(launcher_exe, folder / app)
    (folder / "launcher.py").write_text(LAUNCHER_PY.format(app=app, version=version))
    if key is not None:
        (folder / "build.json").write_text(json.dumps({"COMMUNITY_KEY": key}))
    for rel, data in files.items():
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        (folder / rel).write_bytes(data)
    cwd = os.getcwd()
    os.chdir(ws)
    try:
        build.generate_manifest(app, version, os_label, arch, folder_name)
    finally:
        os.chdir(cwd)
    return folder, f"manifest--{app}-{os_label}-{arch}.json"


def netns_available():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


@pytest.fixture
def run_scene(tmp_path):
    """run_scene(exe, nginx_root=... | routes=..., env=..., wait_runs=1) runs the
    application once against a server on 127.0.0.1:8000 and returns
    (output text, runs list, server log)."""
    from servers import free_port  # noqa: F401

    netns = netns_available()
    if not netns:
        import socket
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", 8000))
            except OSError:
                pytest.skip("no network namespace and port 8000 is busy")
    counter = [0]

    def run(exe, env=None, wait_runs=1, **server):
        counter[0] += 1
        work = tmp_path / f"scene{counter[0]}"
        work.mkdir()
        purelib = sysconfig.get_paths()["purelib"]
        platlib = sysconfig.get_paths()["platlib"]
        scene_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                     "PYTHONPATH": os.pathsep.join(dict.fromkeys([platlib, purelib])),
                     "TMPDIR": str(work / "tmp"), "TEST_RUNS": str(work / "runs.jsonl"),
                     "HOME": str(work)}
        (work / "tmp").mkdir()
        scene_env.update(env or {})
        scene = {"exe": str(exe), "env": scene_env, "out": str(work / "out.txt"),
                 "runs": str(work / "runs.jsonl"), "wait_runs": wait_runs,
                 "workdir": str(work / "server"), "netns": netns}
        scene.update({k: (str(v) if isinstance(v, Path) else v) for k, v in server.items()})
        (work / "scene.json").write_text(json.dumps(scene))
        cmd = [sys.executable, str(HERE / "world.py"), str(work / "scene.json")]
        if netns:
            cmd = ["unshare", "-n"] + cmd
        subprocess.run(cmd, check=True, timeout=180)
        out = (work / "out.txt").read_text()
        runs_file = work / "runs.jsonl"
        runs = [json.loads(l) for l in runs_file.read_text().splitlines()] if runs_file.exists() else []
        reqs_file = work / "server" / "requests.json"
        reqs = json.loads(reqs_file.read_text()) if reqs_file.exists() else []
        return out, runs, reqs, work

    return run
