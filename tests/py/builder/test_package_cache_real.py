"""The package cache mode with the real compiler: a workspace laid out by
`tesmor-cmd init` is built, one line of it changed and built again; the second
build compiles no package, and the application it makes starts and serves
/admin/login/.

The default include list stays as it is; the packages of it that the default
application never imports stand in as empty packages inside the workspace
(compiled with the application, in seconds), so the cache holds what the
application does use: django, tomlkit and psutil (a package with a C extension
of its own). The cache is the user's (~/.cache/tesmor/packages), so only the
first run ever compiles them: about 40 minutes on two busy cores, then a few
minutes per run."""
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tesmor_testing import load_file
from tesmor_testing.netns import helpers_env, netns_available

REPO = Path(__file__).resolve().parents[3]
TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")
USED = {"vantorelle", "django", "tomlkit", "psutil", "tesmor", "tesmor_asgi", "tesmor_message", "tesmor_token"}

SERVE_CHECK = textwrap.dedent('''\
    import os, signal, subprocess, sys, time, urllib.request
    exe, data = sys.argv[1], sys.argv[2]
    log = os.path.join(data, "app.log")
    env = dict(os.environ, TESMOR_DB_PATH=os.path.join(data, "db.sqlite3"), TESMOR_APP_LOG=log)
    env.pop("DISPLAY", None)
    env.pop("PYTHONPATH", None)
    app = subprocess.Popen([exe], env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.STDOUT)
    end, answer = time.monotonic() + 180, None
    try:
        while answer is None and time.monotonic() < end and app.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:8000/admin/login/", timeout=5) as r:
                    answer = (r.status, r.read().decode())
            except OSError:
                time.sleep(0.5)
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
        app.wait()
    if answer is None:
        print("no answer; application log:")
        print(open(log).read()[-3000:] if os.path.exists(log) else "(none)")
        sys.exit(1)
    print(f"HTTP {answer[0]} login form: {'csrfmiddlewaretoken' in answer[1]}")
    ''')


def build(ws, log):
    # Written as it goes: a build takes minutes to an hour.
    with open(log, "w") as f:
        code = subprocess.run([TESMOR_CMD, "build"], cwd=ws, stdout=f, stderr=subprocess.STDOUT).returncode
    out = log.read_text(errors="replace")
    assert code == 0, out[-4000:]
    return out


@pytest.mark.real_compiler
def test_a_rebuild_after_a_one_line_change_compiles_no_package(tmp_path):
    missing = load_file(REPO / "scripts" / "release_road.py", "release_road").framework_missing()
    if missing:
        pytest.skip("needs the framework environment (bash scripts/setup.sh --framework); "
                    "missing: " + ", ".join(missing))
    if not netns_available():
        pytest.skip("needs a private network namespace (unshare -n, as root)")
    from tesmor_cmd.build import DEFAULT_INCLUDE_PACKAGES

    ws = tmp_path / "ws"
    ws.mkdir()
    subprocess.run([TESMOR_CMD, "init", "cacheshop"], cwd=ws, check=True, capture_output=True)
    for name in DEFAULT_INCLUDE_PACKAGES:
        if name not in USED:
            (ws / name).mkdir()
            (ws / name / "__init__.py").write_text("# not used by this application\n")
    with open(ws / "builder.toml", "a") as f:
        # django.contrib.gis imports numpy; this application has no use for it.
        f.write('compiler_args = ["--lto=no", "--jobs=2"]\npackage_cache = true\n'
                'nofollow_import_to = ["numpy"]\n')

    build(ws, tmp_path / "build-1.log")
    with open(ws / "vantorelle" / "home" / "views.py", "a") as f:
        f.write("# one line changed\n")
    out = build(ws, tmp_path / "build-2.log")
    assert "[builder] package cache: compiling" not in out
    reused = re.findall(r"^\[builder\] package cache: reused (\w+) \(key ", out, re.M)
    # The include list's three and what they import from other installed
    # packages (asgiref, sqlparse, ...).
    assert {"django", "tomlkit", "psutil", "asgiref", "sqlparse"} <= set(reused)
    assert f"[builder] package cache: {len(reused)} package(s) reused, 0 compiled" in out
    # The compiler went through none of their modules.
    compiled = set(re.findall(r"Optimizing module '([\w.]+)'", out))
    assert compiled and not {m for m in compiled if m.split(".")[0] in reused}

    dist = next((ws / "build").glob("*-0.0.1-Linux"))  # <application>-<version>-Linux
    app_name = dist.name[:-len("-0.0.1-Linux")]
    assert (dist / "django" / "contrib" / "admin" / "templates" / "admin" / "login.html").is_file()
    script = tmp_path / "serve_check.py"
    script.write_text(SERVE_CHECK)
    proc = subprocess.run(["unshare", "-n", sys.executable, "-m", "tesmor_testing.netns", str(script),
                           str(dist / app_name), str(tmp_path)],
                          capture_output=True, text=True, timeout=300, env=helpers_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "HTTP 200 login form: True" in proc.stdout
