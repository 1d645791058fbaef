"""Fixtures for the builder: a small workspace and a stand-in compiler.

The stand-in is a package named ``nuitka`` placed in the workspace root, which
the builder puts first on the compiler's PYTHONPATH, so ``python -m nuitka``
runs it instead of the real compiler. It records its arguments and the
environment it saw, prints lines naming the compiler, and lays out
``build/<app>.dist`` the way the real compiler does.
"""
import json
import textwrap

import pytest

FAKE_NUITKA_MAIN = r'''
import json, os, sys

args = sys.argv[1:]
with open(os.environ["FAKE_NUITKA_RECORD"], "w", encoding="utf-8") as f:
    json.dump({"args": args, "cwd": os.getcwd(),
               "env": {k: os.environ.get(k) for k in
                       ("DJANGO_SETTINGS_MODULE", "RUN_MAIN", "PYTHONPATH", "PYTHONIOENCODING")}}, f)
print("Nuitka-Options: compiling with NUITKA in mode standalone; nuitka stays lower-case")
sys.stdout.flush()
sys.stderr.write("Nuitka:WARNING: a warning on stderr\n")
sys.stderr.flush()
sys.stdout.buffer.write(b"bad bytes \xff\xfe end\n")
sys.stdout.flush()
code = int(os.environ.get("FAKE_NUITKA_EXIT", "0"))
if code:
    print("Nuitka: FATAL: simulated failure")
    sys.exit(code)
app = next(a[len("--product-name="):] for a in args if a.startswith("--product-name="))
dist = os.path.join("build", app + ".dist")
os.makedirs(os.path.join(dist, "lib"), exist_ok=True)
os.makedirs(os.path.join(dist, "web", "node_modules", "pkg"), exist_ok=True)
os.makedirs(os.path.join(dist, "node_modules"), exist_ok=True)
with open(os.path.join(dist, app), "wb") as f:
    f.write(b"\x7fELF fake executable")
with open(os.path.join(dist, "lib", "big.bin"), "wb") as f:
    f.write(bytes(range(256)) * (8 * 4096 + 17))   # 8 MiB + 4352 bytes
with open(os.path.join(dist, "web", "node_modules", "pkg", "index.js"), "w") as f:
    f.write("module.exports = 1;\n")
with open(os.path.join(dist, "node_modules", "x.js"), "w") as f:
    f.write("x\n")
with open(os.path.join(dist, "apps.json"), "w") as f:
    f.write(open("apps.json").read())
print("Nuitka: Successfully created 'build/%s.dist'." % app)
'''


# The default data files a workspace ships (builder.toml's defaults).
DATA_FILES = ["setup.ini", "splash.png", "vantorelle/server.py", "vantorelle/receiver.py",
              "vantorelle/files.py", "vantorelle/task.py"]


@pytest.fixture
def placeholder_packages(tmp_path, monkeypatch):
    """Empty packages on sys.path for every default package this machine
    lacks, so the build's preflight finds the whole default list."""
    import importlib.util

    from tesmor_cmd import build as b

    site = tmp_path / "placeholders"
    site.mkdir()
    for name in b.DEFAULT_INCLUDE_PACKAGES:
        if name != "vantorelle" and importlib.util.find_spec(name) is None:
            (site / name).mkdir()
            (site / name / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(site))
    return site


@pytest.fixture
def build_workspace(workspace, monkeypatch, tmp_path, placeholder_packages):
    """A workspace for app Shop 1.2.0 with the stand-in compiler."""
    for var in ("GITHUB_ACTIONS", "GITEE_PIPELINE_NAME", "GITEE_REPO", "COMMUNITY_KEY",
                "APP_NAME", "BASE_VERSION"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("TESMOR_COMMUNITY_KEY", "kéy-123")
    record = tmp_path / "nuitka-record.json"
    monkeypatch.setenv("FAKE_NUITKA_RECORD", str(record))
    for var in ("DJANGO_SETTINGS_MODULE", "RUN_MAIN", "PYTHONPATH", "PYTHONIOENCODING"):
        monkeypatch.setenv(var, "")  # restored after the test; the build sets them
    (workspace / "nuitka").mkdir()
    (workspace / "nuitka" / "__init__.py").write_text("")
    (workspace / "nuitka" / "__main__.py").write_text(FAKE_NUITKA_MAIN)
    (workspace / "launcher.py").write_text(textwrap.dedent('''\
        import sys
        app_name = "Shop"
        version = "1.2.0"
        def main():
            pass
        '''))
    (workspace / "discovered_apps.py").write_text(textwrap.dedent('''\
        import json, os, sys
        def main(root):
            with open(os.path.join(root, "apps.json"), "w") as f:
                json.dump({"apps": ["vantorelle.shop"], "argv": sys.argv}, f)
        '''))
    (workspace / ".gitignore").write_text("# workspace rules\n*.log\n")
    (workspace / "vantorelle").mkdir()
    (workspace / "vantorelle" / "__init__.py").write_text("")
    for rel in DATA_FILES:
        (workspace / rel).write_text(f"# {rel}\n")
    return workspace


@pytest.fixture
def compiler_record(build_workspace, tmp_path):
    """Reads what the stand-in compiler recorded on its last run."""
    return lambda: json.loads((tmp_path / "nuitka-record.json").read_text(encoding="utf-8"))
