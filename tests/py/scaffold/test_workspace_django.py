"""A workspace made by the commands loads as a Django project, and a
generated API app serves its records."""
import json
import subprocess
import sys
import textwrap

from tesmor_cmd.createapi import new_api
from tesmor_cmd.init import create_file
from tesmor_testing import load_file

CHECK = textwrap.dedent('''
    import json, sys
    import django
    from django.apps import AppConfig
    from django.conf import settings

    # The generated API app is loaded through a plain configuration: its own
    # apps.py registers a job with the framework's scheduler at start-up.
    class OrderTestConfig(AppConfig):
        name = "vantorelle.order"
        default_auto_field = "django.db.models.BigAutoField"

    sys.modules["__main__"].OrderTestConfig = OrderTestConfig
    apps = json.load(open("apps.json", encoding="utf-8"))
    installed = [a for a in apps if a != "vantorelle.order"] + ["__main__.OrderTestConfig"]
    settings.configure(
        DEBUG=True,
        SECRET_KEY="test",
        ALLOWED_HOSTS=["testserver"],
        INSTALLED_APPS=["django.contrib.contenttypes", "django.contrib.auth"] + installed,
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
        ROOT_URLCONF="vantorelle.server",
        USE_TZ=True,
    )
    django.setup()
    from django.core.management import call_command
    call_command("check")
    call_command("makemigrations", "order", verbosity=0)
    call_command("migrate", verbosity=0)
    from django.test import Client
    c = Client()
    r = c.post("/order/order/", data=json.dumps({"name": "first"}), content_type="application/json")
    assert r.status_code == 201, r.content
    r = c.post("/order/order/", data=json.dumps({"name": ""}), content_type="application/json")
    assert r.status_code == 400, r.content
    r = c.get("/order/order/", {"name": "fir"})
    print(json.dumps({"apps": apps, "list": [o["name"] for o in r.json()],
                      "home": c.get("/home/").json()}))
''')


def test_initialised_workspace_loads_in_django(workspace, argv, capsys):
    assert create_file("shop")
    argv("createapi", "order")
    new_api()
    capsys.readouterr()
    proc = subprocess.run([sys.executable, "-c", CHECK], cwd=workspace, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["apps"] == ["vantorelle.home", "vantorelle.order", "vantorelle2.reports"]
    assert result["list"] == ["first"]
    assert result["home"] == {"app": "vantorelle", "notes": []}
    assert "System check identified no issues" in proc.stdout


def test_launcher_falls_back_to_console_widgets(workspace, monkeypatch, capsys):
    """Without a display the launcher's splash offers console widgets with the
    operations the update check uses."""
    assert create_file()
    monkeypatch.delenv("DISPLAY", raising=False)
    launcher = load_file(workspace / "launcher.py", "ws_launcher")
    capsys.readouterr()
    splash = launcher.Splash()
    if splash.root is not None:  # a display after all
        splash.close()
        return
    splash.status_label.config(text="Checking for updates...")
    splash.status_label.update()
    splash.progress_bar["value"] = 40
    splash.progress_bar.update()
    assert splash.progress_bar["value"] == 40
    assert capsys.readouterr().out == "[Vantorelle] Checking for updates...\n"
    assert (launcher.app_name, launcher.version) == ("Vantorelle", "0.0.1")


def test_package_checks_see_the_workspace(workspace):
    from tesmor.server.server import pkgcheck

    assert create_file()
    assert pkgcheck.cwd_check() == [("vantorelle", "project"), ("vantorelle2", "project")]
    assert "logs" in pkgcheck.ignore_cwd and "django" in pkgcheck.ignore_pkg
    assert all(mode in ("project", "plugins") for _, mode in pkgcheck.pkg_check())
