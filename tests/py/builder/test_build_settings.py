"""What the build checks and chooses before the compiler starts: the
preflight, the compiler module (TESMOR_COMPILER), the server URL written into
build.json, and the extra compiler arguments as the real compiler reads them."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tesmor_cmd import build as b

TESMOR_CMD = str(Path(sys.executable).parent / "tesmor-cmd")


def write_toml(ws, text):
    (ws / "builder.toml").write_text("[build]\n" + text, encoding="utf-8")


def test_preflight_lists_everything_missing_and_never_starts_the_compiler(
        build_workspace, capsys, tmp_path):
    import importlib.util
    if importlib.util.find_spec("sklearn") is not None:
        pytest.skip("needs a machine without scikit-learn")
    ws = build_workspace
    (ws / "vantorelle" / "task.py").unlink()
    write_toml(ws, 'include_packages = ["sklearn", "no_such_pkg_x", "tesmor_nope", "django"]\n'
                   'include_modules = ["no_such_mod_y.sub"]\n'
                   'include_data_files = ["assets/*.bin=assets/"]\n')
    with pytest.raises(RuntimeError) as err:
        b.build()
    assert str(err.value).splitlines() == [
        "Build preflight failed, the compiler was not started. Missing:",
        "  package 'sklearn'",
        "  package 'no_such_pkg_x'",
        "  package 'tesmor_nope' (one of the framework's own packages: install the framework)",
        "  package 'no_such_mod_y'",
        "  data file 'vantorelle/task.py' (include_data_files entry 'vantorelle/task.py=vantorelle/task.py')",
        "  data file 'assets/*.bin' (include_data_files entry 'assets/*.bin=assets/')",
        "Install the missing packages into the build's environment with:",
        f"  {sys.executable} -m pip install scikit-learn no_such_pkg_x no_such_mod_y",
        "Or make a trial build without them (nothing compiled): tesmor-cmd build --standin",
    ]
    assert not (tmp_path / "nuitka-record.json").exists()
    assert not (ws / "Shop.py").exists()
    assert capsys.readouterr().out.splitlines()[-1].startswith("[builder] total build time: ")


def test_preflight_data_file_forms(build_workspace, capsys):
    ws = build_workspace
    (ws / "assets" / "sub").mkdir(parents=True)
    (ws / "assets" / "a.bin").write_text("a")
    (ws / "assets" / "sub" / "c.txt").write_text("c")
    write_toml(ws, 'include_data_files = ['
                   '"assets/*.bin=assets/", "assets/{a,b}.bin=x/", "assets=y/=sub/*.txt",'
                   '"assets/missing.txt=m.txt", "assets=z/=*.none", "assets/sub=dir.txt",'
                   '"assets/a.bin=../outside.bin", "assets/a.bin=/abs.bin", "no-equals-sign"]\n')
    with pytest.raises(RuntimeError) as err:
        b.build()
    problems = [l.strip() for l in str(err.value).splitlines()[1:]]
    assert problems == [
        "data file 'assets/missing.txt' (include_data_files entry 'assets/missing.txt=m.txt')",
        "data file 'assets' (pattern 'assets/*.none') (include_data_files entry 'assets=z/=*.none')",
        "data file 'assets/sub' (include_data_files entry 'assets/sub=dir.txt')",
        "data file 'assets/a.bin=../outside.bin': its destination leaves the application folder",
        "data file 'assets/a.bin=/abs.bin': its destination leaves the application folder",
        "data file entry 'no-equals-sign' is not SOURCE=DEST",
    ]


def test_preflight_failure_exits_1_from_the_command_line(build_workspace, placeholder_packages):
    env = dict(os.environ, PYTHONPATH=str(placeholder_packages))
    (build_workspace / "splash.png").unlink()
    proc = subprocess.run([TESMOR_CMD, "build"], cwd=build_workspace, env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 1
    assert "  data file 'splash.png' (include_data_files entry 'splash.png=splash.png')" in proc.stderr
    assert "Tesmor args" not in proc.stdout


@pytest.mark.parametrize("value", ["-c", "nuitka;id", "1nuitka", "nuitka.", ".x", "a..b", "a b"])
def test_compiler_module_must_be_a_module_name(build_workspace, monkeypatch, value, tmp_path):
    monkeypatch.setenv("TESMOR_COMPILER", value)
    with pytest.raises(RuntimeError) as err:
        b.build()
    assert str(err.value) == ("TESMOR_COMPILER must name a Python module run as 'python -m <module>' "
                              f"(for example nuitka), not '{value}'")
    assert not (tmp_path / "nuitka-record.json").exists()


@pytest.mark.parametrize("value, module", [("other_compiler", "other_compiler"), ("", "nuitka")])
def test_compiler_module_is_run_in_place_of_nuitka(build_workspace, monkeypatch, capsys,
                                                   compiler_record, value, module):
    ws = build_workspace
    shutil.move(ws / "nuitka", ws / module)
    monkeypatch.setenv("TESMOR_COMPILER", value)
    b.build()
    out = capsys.readouterr().out
    line = "[builder] compiler: python -m other_compiler (TESMOR_COMPILER)"
    assert (line in out) == (module != "nuitka")
    assert compiler_record()["args"][0] == "Shop.py"
    assert (ws / "build" / "Shop-1.2.0-Linux" / "build.json").exists()


@pytest.mark.parametrize("value, written", [
    ('"http://192.168.1.5:18765"', "http://192.168.1.5:18765/"),
    ('"HTTPS://updates.example.com/tesmor/"', "https://updates.example.com/tesmor/"),
    (None, None),
])
def test_server_url_is_written_into_build_json(build_workspace, capsys, value, written):
    if value is not None:
        write_toml(build_workspace, f"server_url = {value}\n")
    b.build()
    data = json.loads((build_workspace / "build" / "Shop-1.2.0-Linux" / "build.json").read_text())
    expected = {"COMMUNITY_KEY": "kéy-123"}
    if written:
        expected["SERVER_URL"] = written
    assert data == expected


@pytest.mark.parametrize("value", [
    '"ftp://x/"', '"127.0.0.1:8000"', '"http://"', '"http://user:pw@host/"', '"http://h/?a=1"',
    '"http://h /"', '"http://:80/"', "8000", '["http://h/"]'])
def test_server_url_must_be_a_plain_http_url(build_workspace, tmp_path, value):
    write_toml(build_workspace, f"server_url = {value}\n")
    with pytest.raises(RuntimeError, match="^builder.toml: \\[build\\] server_url must be an http"):
        b.build()
    assert not (tmp_path / "nuitka-record.json").exists()


def test_the_real_compiler_reads_every_argument_and_keeps_the_last_lto_and_jobs(workspace):
    """The argument list parses with the compiler's own option parser (no
    unknown option), and compiler_args override the defaults."""
    parsing = pytest.importorskip("nuitka.options.OptionParsing")
    write_toml(workspace, 'compiler_args = ["--lto=no", "--jobs=2"]\n')
    args = b.build_compiler_args("Shop", "1.2.0", "linux", "--linux-icon=logo.png", b.load_config())
    options, positional = parsing.parser.parse_args(args[1:])
    assert positional == ["Shop.py"]
    assert (options.lto, options.jobs) == ("no", "2")
    assert options.output_filename == "Shop"


@pytest.mark.parametrize("setting, expected", [
    (None, ["--lto=no"]),
    ("static_libpython = true", ["--lto=no"]),
    ("static_libpython = false", ["--static-libpython=no", "--lto=no"]),
])
def test_static_libpython_setting_comes_before_compiler_args(build_workspace, compiler_record, setting,
                                                             expected):
    write_toml(build_workspace, 'compiler_args = ["--lto=no"]\n' + (setting + "\n" if setting else ""))
    b.build()
    args = compiler_record()["args"]
    assert args[-len(expected):] == expected
    assert args.count("--static-libpython=no") == (setting == "static_libpython = false")


def test_static_libpython_must_be_a_boolean(build_workspace, tmp_path):
    write_toml(build_workspace, 'static_libpython = "no"\n')
    with pytest.raises(RuntimeError) as err:
        b.build()
    assert str(err.value) == "builder.toml: [build] static_libpython must be true or false, not no"
    assert not (tmp_path / "nuitka-record.json").exists()
