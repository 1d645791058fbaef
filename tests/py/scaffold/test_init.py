"""Workspace initialisation (tesmor_cmd.init.create_file)."""
import os

import pytest
import tomlkit

from tesmor_cmd.init import create_file

from tesmor_testing.scaffold import CYAN, blue

WORKSPACE_FILES = [
    ".gitignore", "LICENSE", "launcher.py", "discovered_apps.py", "logo.icns", "logo.png",
    "logo.ico", "splash.png", "sqlite3.def", "sqlite3.dll", "README.md", "builder.toml",
]


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def banner_only(out):
    assert out[0] == "" and out[-1] == ""
    assert len(out) == 7 and all(line.startswith(CYAN) for line in out[1:6])


def snapshot(root):
    return {p: (p.stat().st_mtime_ns, p.read_bytes() if p.is_file() else None)
            for p in sorted(root.rglob("*"))}


def test_first_and_second_call(workspace, capsys, logged):
    import tesmor
    tpl = os.path.join(os.path.dirname(os.path.realpath(tesmor.__file__)), "cmd", "file")

    assert create_file("shop") is True
    out = lines(capsys)
    assert out[:4] == [
        blue("Copied 'vantorelle' folder to project."),
        blue("Copied 'vantorelle2' folder to project."),
        blue("Copied 'task.py' to vantorelle folder."),
        blue("Copied setup.ini to project."),
    ]
    banner_only(out[4:])
    for name in WORKSPACE_FILES:
        src, dst = os.path.join(tpl, name), workspace / name
        if name == "launcher.py":  # the application takes the workspace's name
            assert dst.read_bytes() == open(src, "rb").read().replace(b'app_name = "Vantorelle"',
                                                                      b'app_name = "shop"')
            continue
        if name == "README.md":  # and so does the README's heading
            assert dst.read_bytes() == open(src, "rb").read().replace(b"# A Tesmor application", b"# shop", 1)
            continue
        assert dst.read_bytes() == open(src, "rb").read(), name
        assert dst.stat().st_mtime_ns == os.stat(src).st_mtime_ns, name
    assert (workspace / "vantorelle" / "task.py").is_file()
    assert (workspace / "vantorelle2" / "tesmorconf.ini").is_file()
    assert (workspace / "logs").is_dir() and (workspace / "dbs").is_dir()
    assert logged() == []

    doc = tomlkit.parse((workspace / "pyproject.toml").read_text(encoding="utf-8"))
    assert doc["tool"]["poetry"]["name"] == "shop"
    assert doc["tool"]["poetry"]["version"] == "0.0.1"
    # Comments and the other tables of the template survive.
    text = (workspace / "pyproject.toml").read_text(encoding="utf-8")
    assert "# Name of the application's project" in text
    assert "[tool.poetry.dependencies]" in text and "[build-system]" in text

    before = snapshot(workspace)
    assert create_file("other") is True
    banner_only(lines(capsys))
    assert snapshot(workspace) == before
    assert logged() == []


@pytest.mark.parametrize("folder, name", [("", "tesmor"), ("shop", "shop")])
def test_project_name(workspace, folder, name):
    assert create_file(folder)
    doc = tomlkit.parse((workspace / "pyproject.toml").read_text(encoding="utf-8"))
    assert (doc["tool"]["poetry"]["name"], doc["tool"]["poetry"]["version"]) == (name, "0.0.1")


def test_existing_pyproject_untouched(workspace):
    text = '[tool.poetry]\nname = "mine"\nversion = "9.9"\n'
    (workspace / "pyproject.toml").write_text(text, encoding="utf-8")
    assert create_file("shop")
    assert (workspace / "pyproject.toml").read_text(encoding="utf-8") == text


def test_template_pyproject_without_tool(workspace, template):
    (template / "pyproject.toml").write_text('# mine\n[project]\nname = "x"\n', encoding="utf-8")
    assert create_file("shop")
    doc = tomlkit.parse((workspace / "pyproject.toml").read_text(encoding="utf-8"))
    assert doc["project"]["name"] == "x"
    assert doc["tool"].unwrap() == {"poetry": {"name": "shop", "version": "0.0.1"}}
    assert (workspace / "pyproject.toml").read_text(encoding="utf-8").startswith("# mine\n")


@pytest.mark.parametrize("text, name, printed", [
    ("[project]\nname = Vantorelle\n", "Vantorelle", None),
    ("; note\n[project]\nname = shop\n", "vantorelle", "Updated project name to 'vantorelle' in setup.ini"),
    ("[project]\nowner = me\n", "vantorelle", "Added project name 'vantorelle' to setup.ini"),
    ("[other]\nKey = 1\n", "vantorelle", "Added project name 'vantorelle' to setup.ini"),
])
def test_setup_ini(workspace, capsys, text, name, printed):
    (workspace / "setup.ini").write_text(text, encoding="utf-8")
    assert create_file()
    out = lines(capsys)
    ini = (workspace / "setup.ini").read_text(encoding="utf-8")
    if printed is None:
        assert ini == text
        assert not any("setup.ini" in line for line in out)
    else:
        assert blue(printed) in out
        # Written back by the INI writer: "key = value", comments gone,
        # option names lower-cased, a blank line after each section.
        assert f"[project]\nname = {name}\n" in ini or f"name = {name}\n\n" in ini
        assert "; note" not in ini
        if "[other]" in text:
            assert ini == "[other]\nkey = 1\n\n[project]\nname = vantorelle\n\n"


def test_task_module_cases(workspace, template, capsys, logged):
    # Template without task.py: the step is skipped without a word.
    (template / "task.py").unlink()
    assert create_file()
    assert not any("task.py" in line for line in lines(capsys))
    assert logged() == []


def test_task_module_without_project_folder(workspace, template, capsys, logged):
    import shutil
    shutil.rmtree(template / "vantorelle")
    assert create_file() is True
    [(level, text)] = logged()
    assert level == "ERROR" and text.startswith("Failed to copy 'task.py': [Errno 2]")


def test_failed_copy_is_logged_and_skipped(workspace, template, logged):
    (template / "README.md").unlink()
    (template / "README.md").mkdir()
    assert create_file() is True
    [(level, text)] = logged()
    assert level == "ERROR" and text.startswith("Failed to copy README.md: [Errno ")
    assert (workspace / "builder.toml").is_file()


def test_broken_template_ends_with_false(workspace, template, capsys, logged):
    (template / "pyproject.toml").write_text("[tool\n", encoding="utf-8")
    assert create_file("shop") is False
    [(level, text)] = logged()
    assert level == "ERROR" and text.startswith("Error during file creation: ")
    assert not (workspace / "pyproject.toml").exists()
    assert capsys.readouterr().out == ""


def test_missing_templates_are_warned(workspace, template, logged):
    (template / "pyproject.toml").unlink()
    (template / "setup.ini").unlink()
    assert create_file() is True
    assert logged() == [
        ("WARNING", f"Source pyproject.toml not found at {template / 'pyproject.toml'}"),
        ("WARNING", f"Setup.ini template not found: {template / 'setup.ini'}"),
    ]
