"""Project, plugin and market packages (tesmor_cmd.project, .plugins, .market)."""
import configparser
import importlib
import json
import sys

import pytest
import tomlkit

from tesmor_cmd.market import copy_project
from tesmor_cmd.plugins import plugins
from tesmor_cmd.project import project


def out_lines(capsys):
    return capsys.readouterr().out.splitlines()


def ini_value(path, section, option):
    parser = configparser.ConfigParser()
    parser.read(path, encoding="utf-8")
    return parser.get(section, option)


@pytest.mark.parametrize("command, fn, names, message", [
    ("project", project, [], "Please enter your project name"),
    ("plugins", plugins, [], "Please enter your plugins name"),
    ("market", copy_project, [], "Please enter your project name"),
    ("project", project, ["VANTORELLE"], 'Project name "vantorelle" is reserved and cannot be used'),
    ("project", project, ["Django"], "Project directory already exists"),
    ("plugins", plugins, ["Django"], "Plugins directory already exists"),
    ("project", project, ["taken"], "Project directory already exists"),
    ("plugins", plugins, ["taken"], "Plugins directory already exists"),
    ("market", copy_project, ["taken"], "Project directory already exists"),
    # Names that would reach outside the current folder.
    ("project", project, [".."], "Invalid project name. Please enter a valid project name."),
    ("project", project, ["a/b"], "Invalid project name. Please enter a valid project name."),
    ("project", project, [""], "Invalid project name. Please enter a valid project name."),
    ("plugins", plugins, ["/tmp/x"], "Invalid plugins name. Please enter a valid plugins name."),
    ("plugins", plugins, ["."], "Invalid plugins name. Please enter a valid plugins name."),
    ("market", copy_project, ["../up"], "Invalid project name. Please enter a valid project name."),
])
def test_refusals_change_nothing(workspace, argv, capsys, command, fn, names, message):
    (workspace / "taken").mkdir()
    argv(command, *names)
    fn()
    assert out_lines(capsys) == [message]
    assert sorted(p.name for p in workspace.parent.iterdir()) == ["ws"]
    assert [p.name for p in workspace.iterdir()] == ["taken"]


def test_project(workspace, argv, capsys):
    argv("project", "shop")
    project()
    out = out_lines(capsys)
    assert out[-1] == "Initialized project workspace shop"
    pkg = workspace / "shop"
    assert sorted(p.name for p in pkg.iterdir()) == ["__init__.py", "templates", "tesmorconf.ini"]
    assert (pkg / "__init__.py").read_bytes() == b""
    assert ini_value(pkg / "tesmorconf.ini", "mode", "name") == "project"
    # The web templates come without editor and tool folders.
    assert (pkg / "templates" / "web" / "src" / "main.js").is_file()
    assert not (pkg / "templates" / "web" / ".vscode").exists()
    assert not (pkg / "templates" / "web" / "src" / ".quasar").exists()
    # The workspace lies beside the package.
    for name in ["pyproject.toml", "setup.ini", "vantorelle", "vantorelle2", "launcher.py"]:
        assert (workspace / name).exists(), name
    doc = tomlkit.parse((workspace / "pyproject.toml").read_text(encoding="utf-8"))
    assert doc["tool"]["poetry"]["name"] == "shop"


def test_project_without_mode_file_warns(workspace, argv, template, logged):
    (template / "tesmorconf.ini").unlink()
    argv("project", "shop")
    project()
    assert ("WARNING", f"Essential file not found: {template / 'tesmorconf.ini'}") in logged()
    assert not (workspace / "shop" / "tesmorconf.ini").exists()


def test_project_reports_os_error(workspace, argv, framework, capsys):
    import shutil
    shutil.rmtree(framework / "templates")
    argv("project", "shop")
    project()
    line = out_lines(capsys)[-1]
    assert line.startswith("Error creating project directory: [Errno 2] No such file or directory: ")


def test_plugins(workspace, argv, template, capsys, monkeypatch):
    assert ini_value(template / "tesmorconf.ini", "mode", "name") == "project"
    argv("plugins", "extras")
    plugins()
    assert out_lines(capsys)[-1] == "Initialized plugins workspace extras"
    pkg = workspace / "extras"
    assert (pkg / "__init__.py").read_text() == (
        "def version():\n    from extras import __version__\n    return __version__.version()\n")
    assert ini_value(pkg / "tesmorconf.ini", "mode", "name") == "plugins"
    assert (pkg / "views.py").is_file() and (pkg / "migrations" / "__init__.py").is_file()
    apps_py = (pkg / "apps.py").read_text()
    assert "class ExtrasConfig(AppConfig):" in apps_py and "name = 'extras'" in apps_py
    doc = tomlkit.parse((workspace / "pyproject.toml").read_text(encoding="utf-8"))
    assert doc["tool"]["poetry"]["name"] == "tesmor"
    assert "extras" in json.loads((workspace / "apps.json").read_text(encoding="utf-8"))
    # The marker's version() reads the version module.
    monkeypatch.syspath_prepend(str(workspace))
    assert importlib.import_module("extras").version() == "0.0.1"
    monkeypatch.delitem(sys.modules, "extras")
    monkeypatch.delitem(sys.modules, "extras.__version__")


def test_plugins_mode_file_without_section_raises(workspace, argv, template):
    (template / "tesmorconf.ini").write_text("[other]\nname = x\n", encoding="utf-8")
    argv("plugins", "extras")
    with pytest.raises(configparser.NoSectionError):
        plugins()


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A folder on the import path to 'install' packages into."""
    site = tmp_path / "site"
    site.mkdir()
    monkeypatch.syspath_prepend(str(site))
    importlib.invalidate_caches()
    return site


def test_copy_project(workspace, argv, site, capsys):
    pkg = site / "mkt_shop"
    (pkg / "orders" / ".vscode").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "tesmorconf.ini").write_text("[mode]\nname = project\n")
    (pkg / "orders" / "apps.py").write_text("# app\n")
    (pkg / "orders" / ".vscode" / "settings.json").write_text("{}")
    (workspace / "setup.ini").write_text("[project]\nname = vantorelle\n")
    argv("market", "mkt_shop")
    copy_project("Shop Folder")
    assert out_lines(capsys) == [f"Copied project package mkt_shop from {pkg} into {workspace / 'mkt_shop'}; "
                                 "setup.ini names project Shop Folder"]
    assert (workspace / "mkt_shop" / "orders" / "apps.py").read_text() == "# app\n"
    assert not (workspace / "mkt_shop" / "orders" / ".vscode").exists()
    assert (workspace / "setup.ini").read_text() == "[project]\nname = Shop Folder\n\n"


@pytest.mark.parametrize("setup_ini", [None, "[other]\nname = x\n"])
def test_copy_project_outside_a_workspace_leaves_nothing_behind(workspace, argv, site, setup_ini):
    pkg = site / "mkt_away"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "tesmorconf.ini").write_text("[mode]\nname = project\n")
    if setup_ini is not None:
        (workspace / "setup.ini").write_text(setup_ini)
    argv("market", "mkt_away")
    with pytest.raises(RuntimeError, match=r"No workspace here: .*setup\.ini has no \[project\] section "
                                           r"\(run 'tesmor-cmd init' first\)"):
        copy_project("x")
    assert [p.name for p in workspace.iterdir()] == ([] if setup_ini is None else ["setup.ini"])


def test_copy_project_of_a_plugin(workspace, argv, site, capsys):
    (site / "mkt_plain").mkdir()
    (site / "mkt_plain" / "__init__.py").write_text("")
    argv("market", "mkt_plain")
    copy_project()
    # Nothing was copied, and nothing claims otherwise.
    assert out_lines(capsys) == [
        "No project found in the current environment, please check your environment or install the project first.",
    ]
    assert list(workspace.iterdir()) == []


def test_copy_project_of_unknown_package_exits(workspace, argv, capsys):
    argv("market", "no_such_pkg_xyz")
    with pytest.raises(SystemExit) as exc:
        copy_project()
    assert exc.value.code == 1
    assert out_lines(capsys) == [
        "No package named no_such_pkg_xyz found, please check your package name or install it first."]


def test_copy_project_from_inside_the_package_refuses(site, argv, monkeypatch):
    pkg = site / "mkt_self"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "tesmorconf.ini").write_text("[mode]\nname = project\n")
    monkeypatch.chdir(pkg / "sub")
    argv("market", "mkt_self")
    with pytest.raises(RuntimeError, match="into itself"):
        copy_project()
    assert list((pkg / "sub").iterdir()) == []
