"""The package cache (builder.toml [build] package_cache = true) end to end,
with a stand-in compiler that also has the package mode: each third-party
package of the include list is compiled once on its own, reused while it is
unchanged, and shipped beside the application."""
import json
import os
import subprocess
import sys

import pytest

from tesmor_cmd import build as b

# The package mode: records the package and writes the compiled module and
# the .pyi listing what it imports; --version answers for the key. Anything
# else is the standalone stand-in.
PACKAGE_MODE = r'''
import json, os, sys
args = sys.argv[1:]
if args == ["--version"]:
    print("4.4\nPython: 3.11.7\nOS: Linux\nArch: x86_64")
    sys.exit(0)
if "--mode=package" in args:
    folder = args[args.index("--mode=package") + 1]
    name = os.path.basename(folder)
    out = next(a.split("=", 1)[1] for a in args if a.startswith("--output-dir="))
    with open(os.environ["FAKE_PACKAGE_LOG"], "a") as log:
        log.write(json.dumps({"name": name, "args": args}) + "\n")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, name + ".cpython-311-x86_64-linux-gnu.so"), "w") as f:
        f.write("compiled " + name)
    extra = os.path.join(folder, "IMPORTS")  # a package's further imports, one a line
    extra = open(extra).read().split() if os.path.exists(extra) else []
    with open(os.path.join(out, name + ".pyi"), "w") as f:
        f.write("# Modules used internally:\nimport json\nimport " + name + ".sub\nimport django.db\n")
        f.writelines(f"import {m}\n" for m in extra)
    sys.exit(0)
'''


@pytest.fixture
def cache_workspace(build_workspace, tmp_path, monkeypatch):
    """The build workspace with every default package as a small package of
    its own outside the workspace (django with a data file), and a private
    cache folder."""
    site = tmp_path / "site"
    for name in b.DEFAULT_INCLUDE_PACKAGES:
        if name == "vantorelle":
            continue
        (site / name).mkdir(parents=True)
        (site / name / "__init__.py").write_text(f"NAME = {name!r}\n")
    # The build asks this one for the access key.
    (site / "tesmor_token" / "__init__.py").write_text(
        "import os\ndef encrypt_info():\n    return os.environ['TESMOR_COMMUNITY_KEY'], None\n")
    (site / "django" / "conf" / "locale").mkdir(parents=True)
    (site / "django" / "conf" / "locale" / "de.mo").write_bytes(b"\x00catalog")
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache-home"))
    monkeypatch.setenv("FAKE_PACKAGE_LOG", str(tmp_path / "packages.log"))
    main = build_workspace / "nuitka" / "__main__.py"
    main.write_text(PACKAGE_MODE + main.read_text())
    (build_workspace / "builder.toml").write_text("[build]\npackage_cache = true\n")
    return site


def compiled_packages(tmp_path):
    log = tmp_path / "packages.log"
    names = [json.loads(l)["name"] for l in log.read_text().splitlines()] if log.exists() else []
    log.unlink(missing_ok=True)
    return names


def test_packages_are_compiled_once_and_reused_until_they_change(
        cache_workspace, build_workspace, compiler_record, tmp_path, capsys):
    ws, site = build_workspace, cache_workspace
    third_party = [n for n in b.DEFAULT_INCLUDE_PACKAGES if n != "vantorelle"]
    b.build()
    out = capsys.readouterr().out
    assert sorted(compiled_packages(tmp_path)) == sorted(third_party)
    assert f"[builder] package cache: {tmp_path / 'cache-home' / 'tesmor' / 'packages'}" in out
    assert "[builder] package cache: 0 package(s) reused, 25 compiled" in out

    # The application is built without them and gets them from the cache:
    # the compiled module at its top, data files in the package's folder.
    args = compiler_record()["args"]
    assert "--mode=standalone" in args
    assert "--nofollow-import-to=django" in args and "--include-package=django" not in args
    assert "--include-package-data=django" not in args
    assert "--include-module=django.core.management" not in args
    assert "--include-package=vantorelle" in args  # the workspace's own package is compiled
    assert "--include-module=json" in args  # what the compiled modules import
    assert "--include-module=django.db" not in args
    dist = ws / "build" / "Shop-1.2.0-Linux"
    assert (dist / "django.cpython-311-x86_64-linux-gnu.so").read_text() == "compiled django"
    assert (dist / "django" / "conf" / "locale" / "de.mo").read_bytes() == b"\x00catalog"
    assert not (dist / "django" / "__init__.py").exists()
    manifest = json.loads((dist / "manifest--Shop-linux-x64.json").read_text())
    assert "django.cpython-311-x86_64-linux-gnu.so" in manifest["files"]
    assert "django/conf/locale/de.mo" in manifest["files"]

    # A one-line change in the workspace: nothing is compiled again.
    (ws / "vantorelle" / "__init__.py").write_text("CHANGED = 1\n")
    b.build()
    out = capsys.readouterr().out
    assert compiled_packages(tmp_path) == []
    assert "[builder] package cache: reused django (key " in out
    assert "[builder] package cache: 25 package(s) reused, 0 compiled" in out
    assert (dist / "django.cpython-311-x86_64-linux-gnu.so").exists()

    # A new version of one package: that one alone.
    (site / "tomlkit" / "__init__.py").write_text("NAME = 'tomlkit 2'\n")
    b.build()
    assert compiled_packages(tmp_path) == ["tomlkit"]
    capsys.readouterr()

    # --clear-cache: everything anew (the cache also held tomlkit's first
    # version, kept until the size limit needs its room).
    b.build(clear_cache=True)
    out = capsys.readouterr().out
    assert "[builder] package cache: cleared 26 package(s) in " in out
    assert sorted(compiled_packages(tmp_path)) == sorted(third_party)


def test_the_mode_is_off_unless_asked_for_and_rejects_wrong_values(cache_workspace, build_workspace,
                                                                   compiler_record, tmp_path, capsys):
    ws = build_workspace
    (ws / "builder.toml").write_text("[build]\n")
    b.build()
    assert compiled_packages(tmp_path) == []
    assert "--include-package=django" in compiler_record()["args"]
    assert "package cache" not in capsys.readouterr().out

    for value, message in [('"yes"', "package_cache must be true or false, not yes"),
                           ("true\npackage_cache_limit_mb = 0",
                            "package_cache_limit_mb must be a positive whole number of megabytes, not 0")]:
        (ws / "builder.toml").write_text(f"[build]\npackage_cache = {value}\n")
        with pytest.raises(Exception, match=message):
            b.build()
        assert compiled_packages(tmp_path) == []


def test_a_failed_package_compile_stops_the_build_and_caches_nothing(cache_workspace, build_workspace,
                                                                     tmp_path, monkeypatch, capsys):
    main = build_workspace / "nuitka" / "__main__.py"
    main.write_text(main.read_text().replace('if "--mode=package" in args:',
                                             'if "--mode=package" in args:\n    sys.exit(3)'))
    with pytest.raises(Exception, match="Tesmor compilation failed, exit code: 3"):
        b.build()
    assert list((tmp_path / "cache-home" / "tesmor" / "packages").iterdir()) == []
    assert not (build_workspace / "build" / "Shop-1.2.0-Linux").exists()


def test_the_command_line_takes_clear_cache(cache_workspace, build_workspace, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(cache_workspace)] + sys.path))
    proc = subprocess.run([sys.executable, "-m", "tesmor_cmd", "build", "--clear-cache"], cwd=build_workspace,
                          env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[builder] package cache: cleared 0 package(s)" in proc.stdout
    help_text = subprocess.run([sys.executable, "-m", "tesmor_cmd", "build", "--help"],
                               capture_output=True, text=True).stdout
    assert "--clear-cache" in help_text


def test_installed_packages_the_cached_ones_import_are_cached_too(cache_workspace, build_workspace,
                                                                   compiler_record, tmp_path, monkeypatch, capsys):
    # django imports asgiref, which imports typing_ext; all three installed.
    # numpy is installed too but the application does not follow it, the
    # workspace's own package stays with the application, and json is the
    # standard library's.
    site = tmp_path / "lib" / "python3.11" / "site-packages"
    for name in ("asgiref", "typing_ext", "numpy"):
        (site / name).mkdir(parents=True)
        (site / name / "__init__.py").write_text("")
    (site / "asgiref" / "IMPORTS").write_text("typing_ext.core\njson\n")
    (cache_workspace / "django" / "IMPORTS").write_text("asgiref.sync\nnumpy.linalg\nmine.models\n")
    (build_workspace / "mine").mkdir()
    (build_workspace / "mine" / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(site))
    (build_workspace / "builder.toml").write_text('[build]\npackage_cache = true\nnofollow_import_to = ["numpy"]\n')
    b.build()
    out = capsys.readouterr().out
    compiled = compiled_packages(tmp_path)
    assert compiled[-2:] == ["asgiref", "typing_ext"]
    assert "numpy" not in compiled and "mine" not in compiled and "json" not in compiled
    args = compiler_record()["args"]
    for name in ("asgiref", "typing_ext"):
        assert f"--nofollow-import-to={name}" in args
        assert (build_workspace / "build" / "Shop-1.2.0-Linux" / f"{name}.cpython-311-x86_64-linux-gnu.so").exists()
    assert "--include-module=asgiref.sync" not in args and "--include-module=numpy.linalg" not in args
    assert "[builder] package cache: 0 package(s) reused, 27 compiled" in out

    (build_workspace / "mine" / "__init__.py").write_text("CHANGED = 1\n")
    b.build()
    assert compiled_packages(tmp_path) == []
    assert "[builder] package cache: 27 package(s) reused, 0 compiled" in capsys.readouterr().out
