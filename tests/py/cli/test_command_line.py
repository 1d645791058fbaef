"""The tesmor-cmd command line: arguments, exit codes, and which stream each
message goes to."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tesmor_testing.publishing import make_build
from tesmor_testing.servers import free_port

BIN = Path(sys.executable).parent
TESMOR_CMD = str(BIN / "tesmor-cmd")
VERSION = re.search(r'^version = "(.+)"', (Path(__file__).resolve().parents[3] / "pyproject.toml")
                    .read_text(), re.M).group(1)


def run(args, cwd, env=None, cmd=(TESMOR_CMD,)):
    env = dict(os.environ, **(env or {}))
    env.pop("FORCE_COLOR", None)
    return subprocess.run([*cmd, *args], cwd=cwd, capture_output=True, text=True, timeout=120, env=env)


USAGE_PUBLISH = ("usage: tesmor-cmd publish [--server URL] [--allow-downgrade] [--to s3://BUCKET/PREFIX] "
                 "[--replace] [--connections N] [--expires DAYS] [--rollback-to VERSION] <os> <code>")

# args, exit status, texts expected on stdout, texts expected on stderr. The
# stream without expected texts must stay empty.
CASES = [
    (["--version"], 0, [f"tesmor-cmd {VERSION}"], []),
    (["--help"], 0, ["usage: tesmor-cmd", "check-update", "completion"], []),
    ([], 2, [], ["usage: tesmor-cmd"]),
    # Help anywhere shows the usage and does nothing else.
    (["publish", "linux", "--help"], 0,
     [USAGE_PUBLISH, "one of: windows macos linux", "verification code",
      "--server URL", "(default: $TESMOR_SERVER_URL, else builder.toml's server_url, else the library's base URL)"],
     []),
    (["createapp", "Foo", "-h"], 0, ["usage: tesmor-cmd createapp NAME", "a Python identifier"], []),
    (["-h", "serve"], 0, ["--port N", "(default: 8000)", "--root DIR"], []),
    (["help", "killport"], 0, ["usage: tesmor-cmd killport PORT"], []),
    (["token", "--help"], 0, ["usage: tesmor-cmd token <sub-command> [args]", "  add     Make an upload token",
                              "  revoke  Revoke an upload token", "'tesmor-cmd token <sub-command> --help'"], []),
    (["token"], 2, [], ["tesmor-cmd token: error: missing sub-command (one of: add, list, revoke)"]),
    # Usage errors: 2, on stderr, with the command's usage line.
    (["publish", "linux"], 2, [],
     ["tesmor-cmd publish: error: missing argument <code>", USAGE_PUBLISH]),
    (["publish", "linux", "c", "d"], 2, [], ["tesmor-cmd publish: error: unexpected argument 'd'"]),
    (["publish", "linx", "c"], 2, [],
     ["error: invalid <os>: 'linx' (choose from windows, macos, linux)", "did you mean 'linux'?"]),
    (["build", "--fast"], 2, [], ["tesmor-cmd build: error: unknown option: --fast"]),
    (["serve", "--prot", "9"], 2, [], ["unknown option: --prot", "did you mean '--port'?"]),
    (["serve", "--port"], 2, [], ["option --port needs a value"]),
    (["serve", "--port=0"], 2, [], ["invalid port for value of --port: '0'"]),
    (["publish", "--expires", "0", "linux", "c"], 2, [], ["invalid number of days for value of --expires: '0'"]),
    (["publish", "--allow-downgrade=yes", "linux", "c"], 2, [], ["option --allow-downgrade takes no value"]),
    (["publish", "--connections", "0", "linux", "c"], 2, [],
     ["invalid number for value of --connections: '0' (a number from 1 to 64)"]),
    (["prune", "--root", "."], 2, [], ["--keep N is required, N at least 1"]),
    (["prune", "--keep", "2", "--to", "http://x/"], 1, [], ["[prune] not an s3:// location: http://x/"]),
    (["killport", "abc"], 2, [], ["tesmor-cmd killport: error: invalid port for PORT: 'abc' (a number from 1 to 65535)"]),
    (["killport", "70000"], 2, [], ["invalid port for PORT: '70000'"]),
    (["completion", "zsh"], 2, [], ["invalid <shell>: 'zsh' (choose from bash)"]),
    # Typos in the options every command takes.
    (["--verison"], 2, [], ["tesmor-cmd: error: unknown option: --verison", "did you mean '--version'?"]),
    (["--quite", "welcome"], 2, [], ["unknown option: --quite", "did you mean '--quiet'?"]),
    (["welcome", "--quite"], 2, [], ["tesmor-cmd welcome: error: unknown option: --quite", "did you mean '--quiet'?"]),
    (["biuld"], 2, [], ["tesmor-cmd: error: unknown command 'biuld'", "did you mean 'build'?",
                        "Run 'tesmor-cmd --help'"]),
    (["xyzzy"], 2, [], ["unknown command 'xyzzy'"]),
    # Names are checked as the command line's values are, the same way for
    # every command that makes a package or an app.
    (["createapp", "my-app"], 2, [],
     ["tesmor-cmd createapp: error: invalid NAME: 'my-app' (a Python identifier", "e.g. my_app"]),
    (["createapi", "class"], 2, [], ["invalid NAME: 'class'"]),
    (["project", "my-app"], 2, [], ["tesmor-cmd project: error: invalid NAME: 'my-app'", "e.g. my_app"]),
    (["plugins", "1abc"], 2, [], ["tesmor-cmd plugins: error: invalid NAME: '1abc'", "e.g. _1abc"]),
    (["init", "my shop"], 2, [], ["tesmor-cmd init: error: invalid [NAME]: 'my shop'"]),
    # Folders given must exist; a server address must be one.
    (["token", "add", "k", "--root", "/nonexistent/dir"], 2, [],
     ["invalid value of --root: '/nonexistent/dir' (no such folder)"]),
    (["serve", "--root", "/nonexistent/dir"], 2, [], ["invalid value of --root: '/nonexistent/dir' (no such folder)"]),
    (["check-update", "Shop", "1.0", "--app-dir", "/nonexistent/dir"], 2, [], ["(no such folder)"]),
    (["publish", "linux", "c", "--server", "notaurl"], 2, [],
     ["invalid value of --server: 'notaurl' (an http:// or https:// URL"]),
    # The server's options are checked once, as every other value.
    (["serve", "--workers", "0"], 2, [],
     ["tesmor-cmd serve: error: invalid value for --workers: 0 (a whole number from 1 to 1024)"]),
    # Failures: 1, and why on stderr.
    (["check-update", "Shop", "1.0"], 1, [], ["No installation of Shop in ", ": manifest--Shop-",
                                              ".json not found (choose the application's folder with --app-dir)"]),
    # Success.
    (["baseurl"], 0, ["http://127.0.0.1:8000/"], []),
    (["-q", "welcome"], 0, [], []),
    (["welcome", "--quiet"], 0, [], []),
    (["completion", "bash"], 0, ["complete -o default -F _tesmor_cmd tesmor-cmd"], []),
]


@pytest.mark.parametrize("args, status, out, err", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(tmp_path, args, status, out, err):
    r = run(args, tmp_path)
    assert r.returncode == status, r.stdout + r.stderr
    for text in out:
        assert text in r.stdout
    for text in err:
        assert text in r.stderr
    assert (r.stdout != "") == bool(out), r.stdout
    assert (r.stderr != "") == bool(err), r.stderr
    if "--help" in args or "-h" in args:
        assert list(tmp_path.iterdir()) == []  # nothing was done


def test_killport_says_that_nothing_listened(tmp_path):
    port = free_port()
    r = run(["killport", str(port)], tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"Nothing listens on port {port}\n", "")


def test_python_dash_m_is_the_command(tmp_path):
    r = run(["--version"], tmp_path, cmd=(sys.executable, "-m", "tesmor_cmd"))
    assert (r.returncode, r.stdout, r.stderr) == (0, f"tesmor-cmd {VERSION}\n", "")
    r = run(["biuld"], tmp_path, cmd=(sys.executable, "-m", "tesmor_cmd"))
    assert r.returncode == 2 and "did you mean 'build'?" in r.stderr
    # The library's modules import as before.
    code = "from tesmor_cmd.baseurl import baseurl; import tesmor_cmd.build as b; print(baseurl())"
    r = run(["-c", code], tmp_path, cmd=(sys.executable,))
    assert r.stdout == "http://127.0.0.1:8000/\n", r.stderr


def test_closed_pipe_ends_quietly_and_the_work_is_done(tmp_path):
    r = subprocess.run(f"'{TESMOR_CMD}' init shop | head -c 1", shell=True, cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0 and r.stderr == ""
    assert {"pyproject.toml", "setup.ini", "logs", "dbs", "vantorelle"} <= {p.name for p in tmp_path.iterdir()}


def complete(line):
    """The words bash's completion offers for line (the last word is being typed)."""
    script = run(["completion", "bash"], "/").stdout
    words = line.split(" ")
    cmd = (f"{script}\nCOMP_WORDS=({' '.join(repr(w) for w in words)}); COMP_CWORD={len(words) - 1}; "
           "_tesmor_cmd; printf '%s\\n' \"${COMPREPLY[@]}\"")
    out = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=30, check=True).stdout
    return sorted(w for w in out.split("\n") if w)


@pytest.mark.parametrize("line, expected", [
    ("tesmor-cmd bu", ["build"]),
    ("tesmor-cmd c", ["check-update", "completion", "createapi", "createapp"]),
    ("tesmor-cmd publish ", ["--allow-downgrade", "--connections", "--expires", "--help", "--quiet", "--replace",
                             "--rollback-to", "--server", "--to", "--verbose", "-h", "-q", "-v", "linux", "macos",
                             "windows"]),
    ("tesmor-cmd publish l", ["linux"]),
    ("tesmor-cmd publish linux --s", ["--server"]),
    ("tesmor-cmd serve --port 80 --h", ["--help", "--host"]),
    ("tesmor-cmd -q check-update --", ["--app-dir", "--help", "--quiet", "--verbose"]),
    ("tesmor-cmd completion ", ["--help", "--quiet", "--verbose", "-h", "-q", "-v", "bash"]),
])
def test_bash_completion_from_the_command_table(line, expected):
    assert complete(line) == expected


@pytest.fixture
def installed_app(tmp_path):
    """An installed application's folder: build.json and its local manifest."""
    from tesmor_cmd import auto_update as au
    os_label, arch, _ = au._detect_platform()
    app = tmp_path / "Shop"
    app.mkdir()
    (app / "build.json").write_text(json.dumps({"COMMUNITY_KEY": "k1"}))
    (app / f"manifest--Shop-{os_label}-{arch}.json").write_text(json.dumps(
        {"app_name": "Shop", "version": "1.0", "os": os_label, "arch": arch, "files": {}}))
    return app


@pytest.mark.parametrize("where", ["--app-dir", "current folder"])
def test_check_update_checks_the_given_installation(installed_app, tmp_path, where):
    # In a network namespace of its own nothing answers: the check reads the
    # installation's key and manifest, then finds the server unreachable.
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs network namespaces (unshare -n)")
    args = ["check-update", "Shop", "1.0"]
    cwd = tmp_path if where == "--app-dir" else installed_app
    if where == "--app-dir":
        args += ["--app-dir", "Shop"]
    r = run(args, cwd, cmd=("unshare", "-n", TESMOR_CMD))
    assert r.returncode == 0, r.stderr
    assert "[Update] Manifest URL: http://127.0.0.1:8000/***/media/update/manifest--Shop-" in r.stdout
    assert "[Update] Update check failed: network unreachable" in r.stdout
    assert r.stdout.endswith("no update\n")


def workspace_with(tmp_path, *files):
    """A workspace laid out by init, plus files given as (path, text)."""
    assert run(["init"], tmp_path).returncode == 0
    for path, text in files:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    return tmp_path


def with_key(tmp_path):
    workspace_with(tmp_path)
    assert run(["keygen"], tmp_path, env={"XDG_CONFIG_HOME": str(tmp_path / "cfg")}).returncode == 0


def edited_workflow(tmp_path):
    workspace_with(tmp_path)
    assert run(["deploy"], tmp_path).returncode == 0
    with open(tmp_path / ".github/workflows/vantorelle.yaml", "a") as f:
        f.write("# mine\n")


NO_WORKSPACE = "no workspace in "

# Every command on its main failure: (args, set-up, exit status, text that
# names the cause). The message goes to stderr, stdout carries no error, and
# -v adds the cause under the message, never in its place.
FAILURES = [
    (["build"], None, 1, NO_WORKSPACE),
    (["publish", "linux", "c"], None, 1, NO_WORKSPACE),
    (["keygen"], None, 1, NO_WORKSPACE),
    (["deploy"], None, 1, NO_WORKSPACE),
    (["migrate"], None, 1, NO_WORKSPACE),
    (["createapp", "orders"], None, 1, NO_WORKSPACE),
    (["createapi", "orders"], None, 1, NO_WORKSPACE),
    (["build"], lambda t: workspace_with(t, ("launcher.py", "x = 1\n")), 1, "Cannot read app_name from launcher.py"),
    (["build"], lambda t: workspace_with(t, ("discovered_apps.py", "def main(root):\n    raise ValueError('boom')\n")),
     1, "tesmor-cmd build: error: boom"),
    (["publish", "linux", "c"], workspace_with, 1, "[publisher] build/ directory not found"),
    (["publish", "--to", "s3://Bad_Bucket/p", "linux", "c"], lambda t: (workspace_with(t), make_build(t)), 1,
     "[publisher] not a bucket name in s3://Bad_Bucket/p"),
    (["keygen"], with_key, 1, "a signing key already exists at"),
    (["deploy"], edited_workflow, 1, "differs from the workflow deploy writes"),
    (["createapp", "orders"], lambda t: workspace_with(t, ("vantorelle/tesmorconf.ini", "[other]\n")), 1,
     "No section: 'mode'"),
    (["token", "revoke", "nosuch", "--root", "."], None, 1, "no token with id nosuch"),
    (["token", "list", "--root", "."], lambda t: (t / ".tokens.json").write_text("{"), 1, ".tokens.json"),
    (["market", "nosuch_pkg"], None, 1, "No package named nosuch_pkg found"),
    (["project", "vantorelle"], None, 1, "Project name \"vantorelle\" is reserved"),
    (["initadmin"], None, 1, "run 'tesmor-cmd migrate' in the workspace first"),
    (["initpwd"], None, 1, "run 'tesmor-cmd migrate' in the workspace first"),
    (["check-update", "Shop", "1.0"], None, 1, "No installation of Shop in "),
    (["prune", "--keep", "3"], None, 1, "[prune] no such folder: "),
    (["serve", "--max-ratio", "1"], None, 2, "invalid value for --max-ratio: 1"),
    (["killport", "0"], None, 2, "invalid port for PORT: '0'"),
    (["init", "-x"], None, 2, "unknown option: -x"),
    (["welcome", "extra"], None, 2, "unexpected argument 'extra'"),
    (["baseurl", "extra"], None, 2, "unexpected argument 'extra'"),
    (["completion", "fish"], None, 2, "invalid <shell>: 'fish'"),
]


@pytest.mark.parametrize("verbose", [False, True], ids=["plain", "-v"])
@pytest.mark.parametrize("args, setup, status, cause", FAILURES,
                         ids=[" ".join(f[0]) + (" (set up)" if f[1] else "") for f in FAILURES])
def test_every_failure_says_why_on_stderr(tmp_path, args, setup, status, cause, verbose):
    if setup:
        setup(tmp_path)
    r = run((["-v"] if verbose else []) + args, tmp_path,
            env={"XDG_CONFIG_HOME": str(tmp_path / "cfg"), "XDG_DATA_HOME": str(tmp_path / "data")})
    assert r.returncode == status, r.stdout + r.stderr
    assert cause in r.stderr, r.stderr
    assert cause not in r.stdout and "error" not in r.stdout.lower(), r.stdout
    assert "Traceback" not in r.stderr or verbose, r.stderr
    assert "Unable to convert" not in r.stderr
    if verbose and "cause:" in r.stderr:  # the cause follows the message
        assert r.stderr.index(cause) < r.stderr.index("cause:"), r.stderr


def test_standin_build_in_a_fresh_workspace(tmp_path):
    """build --standin works in any workspace without the framework's packages;
    the address the application will check follows the one rule (the
    environment over builder.toml) and is printed; -q drops the compiler's
    command line."""
    workspace_with(tmp_path, ("builder.toml", '[build]\nserver_url = "https://toml.example/"\n'
                                              'include_packages = ["no_such_pkg_zz"]\n'))
    r = run(["build"], tmp_path)
    assert r.returncode == 1 and "  package 'no_such_pkg_zz'" in r.stderr
    assert r.stderr.splitlines()[-1] == "Or make a trial build without them (nothing compiled): tesmor-cmd build --standin"
    r = run(["-q", "build", "--standin"], tmp_path, env={"TESMOR_SERVER_URL": "https://env.example/"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"^\[builder\] preflight: \d+ of \d+ packages and \d+ data files found; passed over for the "
                     r"stand-in build: (.*, )?no_such_pkg_zz$", r.stdout, re.M), r.stdout
    assert "Tesmor args" not in r.stdout
    assert "[builder] update server: https://env.example/ (from TESMOR_SERVER_URL)" in r.stdout
    build_json, = (tmp_path / "build").glob("*/build.json")
    assert json.loads(build_json.read_text())["SERVER_URL"] == "https://env.example/"
    r = run(["build", "--standin"], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[builder] Tesmor args: " in r.stdout
    assert "[builder] update server: https://toml.example/ (from builder.toml)" in r.stdout
    assert json.loads(build_json.read_text())["SERVER_URL"] == "https://toml.example/"


def test_a_failed_build_times_itself_on_stderr(tmp_path):
    workspace_with(tmp_path, ("launcher.py", "x = 1\n"))
    r = run(["build"], tmp_path)
    assert r.returncode == 1
    assert "total build time" not in r.stdout
    assert r.stderr.splitlines()[-2:][0].startswith("[builder] total build time: ")
    assert r.stderr.splitlines()[-1] == "tesmor-cmd build: error: Cannot read app_name from launcher.py"


def test_verbose_adds_the_python_traceback_under_the_message(tmp_path):
    workspace_with(tmp_path, ("discovered_apps.py", "def main(root):\n    raise ValueError('boom')\n"))
    err = run(["-v", "build"], tmp_path).stderr.splitlines()
    at = err.index("tesmor-cmd build: error: boom")
    assert err[at + 1:at + 3] == ["cause:", "Traceback (most recent call last):"]
    assert f'  File "{tmp_path / "discovered_apps.py"}", line 2, in main' in err[at:]
    assert err[-1] == "ValueError: boom"


# The command line calls the library itself: with the command modules'
# Python functions out of reach, every command still runs as before.
WITHOUT_MODULES = ("import sys, tesmor_cmd\n"
                   "for name in ('auto_update', 'baseurl', 'build', 'keygen', 'market', 'publish'):\n"
                   "    sys.modules['tesmor_cmd.' + name] = None\n"
                   "sys.argv[0] = 'tesmor-cmd'\n"
                   "sys.exit(tesmor_cmd.main())\n")


@pytest.mark.parametrize("args, status, text", [
    (["keygen"], 0, "Signing key "),
    (["build", "--standin"], 0, "[builder] update server: http://127.0.0.1:8000/"),
    (["publish", "linux", "c"], 1, "[publisher] build/ directory not found"),
    (["prune", "--keep", "1", "--root", "."], 0, ""),
    (["market", "nosuch_pkg"], 1, "No package named nosuch_pkg found"),
    (["check-update", "Shop", "1.0"], 1, "No installation of Shop in "),
])
def test_commands_run_without_the_python_modules(tmp_path, args, status, text):
    workspace_with(tmp_path)
    r = run(args, tmp_path, env={"XDG_CONFIG_HOME": str(tmp_path / "cfg")},
            cmd=(sys.executable, "-c", WITHOUT_MODULES))
    assert r.returncode == status, r.stdout + r.stderr
    assert text in r.stdout + r.stderr
    assert "halted" not in r.stderr and "ModuleNotFoundError" not in r.stderr


def test_init_names_the_application_and_keeps_the_project_package(tmp_path):
    r = run(["-q", "init", "shop"], tmp_path)
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.splitlines() == [
        "Named the application 'shop' in launcher.py, pyproject.toml, README.md.",
        "The project package is always 'vantorelle' (the folder vantorelle/): the app commands, the build and "
        "the scheduled tasks import it by that name."]
    assert 'app_name = "shop"\n' in (tmp_path / "launcher.py").read_text()
    assert 'name = "shop"\n' in (tmp_path / "pyproject.toml").read_text()
    assert (tmp_path / "README.md").read_text().startswith("# shop\n")
    assert (tmp_path / "setup.ini").read_text().split() == ["[project]", "name", "=", "vantorelle"]
    assert (tmp_path / "vantorelle" / "task.py").is_file()
    # The name reaches the workflow and the build through launcher.py.
    assert run(["deploy"], tmp_path).returncode == 0
    assert '  APP_NAME: "shop"\n' in (tmp_path / ".github/workflows/vantorelle.yaml").read_text()
    assert run(["-q", "build", "--standin"], tmp_path).returncode == 0
    assert [p.name.split("-")[:2] for p in (tmp_path / "build").iterdir() if p.is_dir()] == [["shop", "0.0.1"]]
    # A second init with another name changes nothing and says so.
    before = {p: p.read_bytes() for p in tmp_path.glob("*") if p.is_file()}
    r = run(["-q", "init", "other"], tmp_path)
    assert r.returncode == 0
    assert r.stdout.splitlines()[0] == ("Kept as they were (init never overwrites a file): launcher.py, "
                                        "pyproject.toml, README.md.")
    assert {p: p.read_bytes() for p in tmp_path.glob("*") if p.is_file()} == before
