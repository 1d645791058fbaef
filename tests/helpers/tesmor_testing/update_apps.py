"""Installed applications for the update tests and the benchmark: a compiled
launcher that embeds Python like a built application, releases written with
the builder's manifest code, and scenes that run the application against a
server on the library's base URL (127.0.0.1:8000) in a private network
namespace."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from tesmor_testing import load_file
from tesmor_testing.netns import helpers_env

ROOT = Path(__file__).resolve().parents[3]


# build_host(out) compiles the application host executable to out and returns
# an error text or None; the tests and the benchmark take it from here.
build_host = load_file(ROOT / "standins" / "app_host" / "build_host.py", "build_host").build_host

LAUNCHER_PY = '''import json, os, resource, sys, time
APP_NAME = "{app}"
VERSION = "{version}"
calls = []
widgets = os.environ.get("TEST_WIDGETS", "label,bar")
class Label:
    def config(self, **kw):
        if "raising" in widgets:
            raise LookupError("splash closed")
        calls.append(["config", kw["text"]])
    def update(self): calls.append(["label.update"])
class Bar:
    def __setitem__(self, key, value): calls.append([key, value])
    def update(self): calls.append(["bar.update"])
from tesmor_cmd.auto_update import check_update, _app_dir
t0, c0 = time.perf_counter(), time.process_time()
try:
    result = check_update(APP_NAME, VERSION, Label() if "label" in widgets else None,
                          Bar() if "bar" in widgets else None)
except LookupError as e:
    result = "LookupError: " + str(e)
elapsed, cpu = time.perf_counter() - t0, time.process_time() - c0
with open(os.environ["TEST_RUNS"], "a") as f:
    f.write(json.dumps({{"version": VERSION, "result": result, "calls": calls,
                        "app_dir": _app_dir(), "elapsed": elapsed, "cpu": cpu,
                        "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}}) + "\\n")
sys.exit(0)
'''


# The large block-level file of the test releases.
BIG = 9 * 1048576


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file()}


def make_release(ws, app, version, files, launcher_exe, key="key1"):
    """build/<App>-<version>-<Display>/ with the launcher, launcher.py, files and
    build.json, and its release manifest written by the builder's code.
    files maps relative paths to bytes (or to a source path to copy).
    Returns (folder, manifest name)."""
    from tesmor_cmd import auto_update as au
    from tesmor_cmd import build

    os_label, arch, display = au._detect_platform()
    folder_name = f"{app}-{version}-{display}"
    folder = Path(ws) / "build" / folder_name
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


def serve_release(www, new, manifest_name, key="key1"):
    """Puts the release folder new and its manifest in www's update area for
    key, as the server holds them; returns the area."""
    area = www / key / "media" / "update"
    area.mkdir(parents=True, exist_ok=True)
    shutil.copytree(new, area / new.name)
    shutil.copy2(new / manifest_name, area / manifest_name)
    return area


def run_scene(work, exe, env=None, wait_runs=1, netns=True, **server):
    """Runs the application once against a server on 127.0.0.1:8000 (nginx_root=
    or routes=, see tesmor_testing.world) and returns (output text, runs, server log, work)."""
    work = Path(work)
    work.mkdir(parents=True)
    paths = sysconfig.get_paths()
    scene_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                 "PYTHONPATH": os.pathsep.join(dict.fromkeys([paths["platlib"], paths["purelib"]])),
                 "TMPDIR": str(work / "tmp"), "TEST_RUNS": str(work / "runs.jsonl"),
                 "HOME": str(work)}
    (work / "tmp").mkdir()
    scene_env.update(env or {})
    scene = {"exe": str(exe), "env": scene_env, "out": str(work / "out.txt"),
             "runs": str(work / "runs.jsonl"), "wait_runs": wait_runs,
             "workdir": str(work / "server"), "netns": netns}
    scene.update({k: (str(v) if isinstance(v, Path) else v) for k, v in server.items()})
    (work / "scene.json").write_text(json.dumps(scene))
    cmd = [sys.executable, "-m", "tesmor_testing.world", str(work / "scene.json")]
    if netns:
        cmd = ["unshare", "-n"] + cmd
    subprocess.run(cmd, check=True, timeout=600, env=helpers_env())
    out = (work / "out.txt").read_text()
    runs_file = work / "runs.jsonl"
    runs = [json.loads(l) for l in runs_file.read_text().splitlines()] if runs_file.exists() else []
    reqs_file = work / "server" / "requests.json"
    reqs = json.loads(reqs_file.read_text()) if reqs_file.exists() else []
    return out, runs, reqs, work


def sign_served_release(app, manifest, version, seq, keys, key="key1"):
    """Makes the installation app (of App) trust a new minisign key (in folder keys)
    and signs the served manifest with it, as the publisher would (sequence
    seq, area of access key key, expiring in a day). Returns False when
    minisign is not installed."""
    import hashlib
    import time
    from tesmor_cmd import auto_update as au

    if not shutil.which("minisign"):
        return False
    keys.mkdir(parents=True, exist_ok=True)
    subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "k.pub"), "-s", str(keys / "k.key")],
                   check=True, capture_output=True)
    info = json.loads((app / "build.json").read_text())
    info["PUBLIC_KEYS"] = [(keys / "k.pub").read_text().splitlines()[1]]
    (app / "build.json").write_text(json.dumps(info))
    os_label, arch, _ = au._detect_platform()
    comment = (f"timestamp:{int(time.time())}\tapp:App\tversion:{version}\tos:{os_label}"
               f"\tarch:{arch}\tseq:{seq}\tarea:{hashlib.sha256(key.encode()).hexdigest()[:16]}"
               f"\texpires:{int(time.time()) + 86400}")
    subprocess.run(["minisign", "-S", "-s", str(keys / "k.key"), "-m", str(manifest), "-t", comment],
                   check=True, capture_output=True)
    return True
