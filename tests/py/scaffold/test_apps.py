"""App and API generation (tesmor_cmd.createapp, .createapi, .changeapps,
.copyfile)."""
import json
import sys

import pytest

from tesmor_cmd.changeapps import create_project_apps_py
from tesmor_cmd.copyfile import copy_files
from tesmor_cmd.createapi import new_api
from tesmor_cmd.createapp import new_app
from tesmor_cmd.init import create_file

APPS_PY = [
    "from django.apps import AppConfig",
    "",
    "ARGS_MAP = {",
    "    'cron': ['year', 'month', 'day', 'week', 'day_of_week', 'hour', 'minute', 'second', "
    "'start_date', 'end_date', 'timezone'],",
    "    'interval': ['weeks', 'days', 'hours', 'minutes', 'seconds', 'start_date', 'end_date', 'timezone'],",
    "    'date': ['run_date', 'timezone']",
    "}",
    "",
    None,  # class line
    None,  # name line
    "",
    "    def ready(self):",
    "        from tesmor.server.core.signal import tesmor_signals, tesmor_data_signals",
    "        from tesmor.server.core.models import JobList",
    "        import json",
    "",
    "        try:",
    "            JobList.objects.get_or_create(",
    "                job_id='example_job',",
    "                defaults={",
    "                    'module_name': 'vantorelle.task',",
    "                    'func_name': 'example_job',",
    "                    'trigger': 'interval',",
    "                    'configuration': json.dumps({'minutes': 1}),",
    "                    'description': 'Example scheduled task - Executed once every 1 minute',",
    "                    'type': True,",
    "                }",
    "            )",
    "        except:",
    "            pass",
]


@pytest.fixture
def project_ws(workspace, capsys):
    """An initialised workspace with its output consumed."""
    assert create_file("shop")
    capsys.readouterr()
    return workspace


def out_lines(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("name, class_line, name_line", [
    ("Order", "class OrderConfig(AppConfig):", "    name = 'vantorelle.Order'"),
    ("order", "class OrderConfig(AppConfig):", "    name = 'vantorelle.order'"),
    ("Tesmor", "class TesmorConfig(AppConfig):", "    name = 'vantorelle.Tesmor'"),
])
def test_new_app(project_ws, argv, capsys, name, class_line, name_line):
    argv("createapp", name)
    new_app()
    assert out_lines(capsys) == [f"Create APP success {name}"]
    app = project_ws / "vantorelle" / name
    expected = [class_line if i == 8 else name_line if i == 9 else line for i, line in enumerate(APPS_PY)]
    text = (app / "apps.py").read_text()
    assert text.endswith("\n") and text.splitlines() == expected
    assert (app / "views.py").is_file() and (app / "migrations" / "__init__.py").is_file()
    # The discovered apps were refreshed, with the argument vector restored.
    assert f"vantorelle.{name}" in json.loads((project_ws / "apps.json").read_text(encoding="utf-8"))
    assert sys.argv == ["tesmor", "createapp", name]


@pytest.mark.parametrize("names, message", [
    ([], "Please enter your app name"),
    (["tesmor"], "Invalid app name. Please enter a valid app name."),
    ([".."], "Invalid app name. Please enter a valid app name."),
    (["a/b"], "Invalid app name. Please enter a valid app name."),
    (["home"], "App directory already exists"),
])
@pytest.mark.parametrize("fn", [new_app, new_api])
def test_app_refusals(project_ws, argv, capsys, fn, names, message):
    before = sorted(p.name for p in (project_ws / "vantorelle").iterdir())
    argv("createapp", *names)
    fn()
    assert out_lines(capsys) == [message]
    assert sorted(p.name for p in (project_ws / "vantorelle").iterdir()) == before


def test_app_needs_project_mode(project_ws, argv, capsys):
    (project_ws / "vantorelle" / "tesmorconf.ini").write_text("[mode]\nname = plugins\n")
    argv("createapp", "order")
    new_app()
    assert out_lines(capsys) == [
        "Invalid project mode. Please create a new project or switch to project mode."]
    assert not (project_ws / "vantorelle" / "order").exists()


def test_app_without_project_folder_raises(workspace, argv):
    argv("createapp", "order")
    with pytest.raises(FileNotFoundError):
        new_app()


def test_new_api_renames_the_example(project_ws, argv, capsys):
    argv("createapi", "Order")
    new_api()
    assert out_lines(capsys) == ["Create APP success Order"]
    app = project_ws / "vantorelle" / "Order"
    serializers = (app / "serializers.py").read_text(encoding="utf-8")
    assert "from vantorelle.Order import models" in serializers
    assert "class OrderSerializer:" in serializers and "Example" not in serializers
    views = (app / "views.py").read_text(encoding="utf-8")
    assert "from vantorelle.Order import models, serializers, filter" in views
    assert "def order_list(request):" in views and "serializers.OrderSerializer" in views
    urls = (app / "urls.py").read_text(encoding="utf-8")
    assert "from vantorelle.Order import views" in urls
    assert "path('order/', views.order_list, name='order-list')" in urls
    assert "example" not in urls.lower() and "tesmor" not in urls
    assert "from vantorelle.Order import models" in (app / "filter.py").read_text(encoding="utf-8")
    assert "class Order(models.Model):" in (app / "models.py").read_text(encoding="utf-8")
    assert (app / "apps.py").read_text().splitlines()[8] == "class OrderConfig(AppConfig):"


def test_new_api_without_filter(project_ws, argv, framework):
    (framework / "cmd" / "newapi" / "filter.py").unlink()
    argv("createapi", "order")
    new_api()
    app = project_ws / "vantorelle" / "order"
    assert not (app / "filter.py").exists() and (app / "views.py").is_file()


def test_create_project_apps_py_takes_path_like(project_ws):
    target = project_ws / "vantorelle" / "home" / "apps.py"
    create_project_apps_py(target, "vantorelle", "hoME")
    assert target.read_text().splitlines()[8:10] == [
        "class HomeConfig(AppConfig):", "    name = 'vantorelle.hoME'"]


def test_copy_files_skips_tool_folders(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / ".vscode").mkdir(parents=True)
    (src / ".vscode" / "settings.json").write_text("{}")
    (src / "web" / ".quasar").mkdir(parents=True)
    (src / "web" / ".quasar" / "gen.js").write_text("x")
    (src / "web" / "app.js").write_text("app")
    (src / "sub" / ".vscode").parent.mkdir()
    (src / "sub" / ".vscode").write_text("a plain file")
    (src / "top.txt").write_text("new")
    (src / "top.txt").chmod(0o640)
    dst.mkdir()
    (dst / "top.txt").write_text("old")
    copy_files(str(src), str(dst))
    files = sorted(str(p.relative_to(dst)) for p in dst.rglob("*") if p.is_file())
    assert files == ["sub/.vscode", "top.txt", "web/app.js"]
    assert (dst / "top.txt").read_text() == "new"
    assert (dst / "top.txt").stat().st_mode & 0o777 == 0o640
    with pytest.raises(FileNotFoundError):
        copy_files(str(tmp_path / "missing"), str(dst))
