"""migrate, init_admin and init_password against real Django and SQLite."""
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from tesmor_testing.admin import USER_STATE, run_python

CREATED = ("Created admin account: admin(admin@vantorelle.com), initial password: qlovz, "
           "just use it temporarily and change the password for safety")
RESET = ("Reset admin account: admin(admin@vantorelle.com), initial password: qlovz, "
         "just use it temporarily and change the password for safety")
EXISTS = "Admin user already exists: log in as admin."
PWD_RESET = ("Reset admin account: admin, initial password: qlovz, "
             "just use it temporarily and change the password for safety")


def tables(db):
    with sqlite3.connect(db) as con:
        return {r[0] for r in con.execute("select name from sqlite_master where type='table'")}


def test_migrate_creates_the_database_in_the_workspace(workspace):
    out = run_python(workspace, "migrate()\nmigrate()").stdout
    db = workspace / "dbs" / "db.sqlite3"
    assert {"auth_user", "django_session", "tesmor_core_joblist"} <= tables(db)
    assert "Applying tesmor_core.0001_initial... OK" in out
    assert out.rstrip().endswith("No migrations to apply.")


def test_migrate_prints_a_failing_migration(workspace):
    db = workspace / "broken.sqlite3"
    db.write_bytes(b"this is not a database" * 100)
    proc = run_python(workspace, "migrate()\nprint('after')", env={"TESMOR_DB_PATH": str(db)})
    assert proc.stdout.splitlines() == ["Error during migration: file is not a database", "after"]
    assert db.read_bytes() == b"this is not a database" * 100


def test_migrate_defaults_run_main_but_keeps_an_existing_value(workspace):
    code = "import os\nmigrate()\nprint(os.environ['RUN_MAIN'], os.environ['DJANGO_SETTINGS_MODULE'])"
    assert run_python(workspace, code).stdout.splitlines()[-1] == "true tesmor.server.server.settings"
    assert run_python(workspace, code, env={"RUN_MAIN": "no"}).stdout.splitlines()[-1] == \
        "no tesmor.server.server.settings"


def test_settings_module_already_set_is_used_by_all_commands(workspace, tmp_path):
    pkg = tmp_path / "other"
    pkg.mkdir()
    other_db = tmp_path / "other.sqlite3"
    (pkg / "other_settings.py").write_text(
        "from tesmor.server.server.settings import *\n"
        f"DATABASES = {{'default': {{'ENGINE': 'django.db.backends.sqlite3', 'NAME': {str(other_db)!r}}}}}\n")
    env = {"DJANGO_SETTINGS_MODULE": "other_settings", "PYTHONPATH": str(pkg)}
    out = run_python(workspace, "migrate()\ninit_admin()\ninit_password()", env=env).stdout.splitlines()
    assert out[-2:] == [CREATED, PWD_RESET]
    assert not (workspace / "dbs" / "db.sqlite3").exists()
    with sqlite3.connect(other_db) as con:
        assert con.execute("select username, is_superuser from auth_user").fetchall() == [("admin", 1)]


def test_account_commands_before_migrate_say_to_run_it(workspace):
    out = run_python(workspace, "init_admin()\ninit_password()").stdout.splitlines()
    assert out == ["The database has no user table yet: run 'tesmor-cmd migrate' in the workspace first."] * 2
    assert "auth_user" not in tables(workspace / "dbs" / "db.sqlite3")


def test_migrate_with_an_app_querying_at_start_prints_no_runtime_warning(workspace, tmp_path):
    pkg = tmp_path / "noisy"
    (pkg / "noisy").mkdir(parents=True)
    (pkg / "noisy" / "__init__.py").write_text("")
    (pkg / "noisy" / "apps.py").write_text(
        "from django.apps import AppConfig\n"
        "class NoisyConfig(AppConfig):\n"
        "    name = 'noisy'\n"
        "    def ready(self):\n"
        "        from django.db import connection\n"
        "        connection.cursor().execute('select 1')\n")
    (pkg / "noisy_settings.py").write_text(
        "from tesmor.server.server.settings import *\nINSTALLED_APPS = [*INSTALLED_APPS, 'noisy']\n")
    env = {"DJANGO_SETTINGS_MODULE": "noisy_settings", "PYTHONPATH": str(pkg)}
    proc = run_python(workspace, "migrate()", env=env)
    assert "Applying auth.0001_initial... OK" in proc.stdout
    assert "Warning" not in proc.stderr, proc.stderr


def test_init_admin_creates_then_finds_the_account(migrated):
    code = USER_STATE + "init_admin()\nprint(state('qlovz'))\ninit_admin()"
    assert run_python(migrated, code).stdout.splitlines() == [
        CREATED, "('admin@vantorelle.com', True, True, True, True)", EXISTS]


@pytest.mark.parametrize("setup, first_line, after", [
    # A plain user "admin" with the fixed address becomes an active staff superuser.
    ("create_user('admin', 'admin@vantorelle.com', 'old', is_active=False)", RESET,
     "('admin@vantorelle.com', True, True, True, True)"),
    # A plain user "admin" with another address makes the create step collide
    # with it: the error reaches the caller and the account is left alone.
    ("create_user('admin', 'boss@example.org', 'old')", "IntegrityError",
     "('boss@example.org', True, False, False, False)"),
    # A superuser "admin" with any address counts as the administrator.
    ("create_superuser('admin', 'boss@example.org', 'old')", EXISTS,
     "('boss@example.org', True, True, True, False)"),
])
def test_init_admin_reset_paths(migrated, setup, first_line, after):
    code = USER_STATE + f"""
import django
import os
os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tesmor.server.server.settings")
django.setup()
from django.contrib.auth import get_user_model
get_user_model().objects.{setup}
try:
    init_admin()
except Exception as e:
    print(type(e).__name__)
print(state('qlovz'))
"""
    assert run_python(migrated, code).stdout.splitlines() == [first_line, after]


def test_init_password_needs_an_admin_then_resets_it(migrated):
    code = USER_STATE + """
init_password()
from django.contrib.auth import get_user_model
User = get_user_model()
User.objects.create_user('admin', 'admin@vantorelle.com', 'mine')
init_password()
print(state('mine'))
init_admin()
u = User.objects.get(username='admin'); u.set_password('changed'); u.save()
init_password()
print(state('qlovz'))
"""
    assert run_python(migrated, code).stdout.splitlines() == [
        "Please init one admin first",
        "Please init one admin first",
        "('admin@vantorelle.com', True, False, False, True)",
        RESET,
        PWD_RESET,
        "('admin@vantorelle.com', True, True, True, True)",
    ]


def test_password_and_address_are_settings_and_the_password_is_not_logged(migrated, tmp_path):
    log = migrated / "all.log"
    (tmp_path / "logged_settings.py").write_text(f"""
from tesmor.server.server.settings import *
DEBUG = True
LOGGING = {{
    "version": 1,
    "handlers": {{"file": {{"class": "logging.FileHandler", "filename": {str(log)!r}}}}},
    "root": {{"handlers": ["file"], "level": "DEBUG"}},
    "loggers": {{"django": {{"level": "DEBUG"}}, "django.db.backends": {{"level": "DEBUG"}}}},
}}
""")
    env = {"TESMOR_ADMIN_INITIAL_PASSWORD": "Tr1cky-pass", "TESMOR_ADMIN_EMAIL": "root@example.org",
           "DJANGO_SETTINGS_MODULE": "logged_settings", "PYTHONPATH": str(tmp_path)}
    code = USER_STATE + "init_admin()\ninit_admin()\ninit_password()\nprint(state('Tr1cky-pass'))"
    out = run_python(migrated, code, env=env).stdout.splitlines()
    assert out == [
        "Created admin account: admin(root@example.org), initial password: Tr1cky-pass, "
        "just use it temporarily and change the password for safety",
        EXISTS,
        "Reset admin account: admin, initial password: Tr1cky-pass, "
        "just use it temporarily and change the password for safety",
        "('root@example.org', True, True, True, True)",
    ]
    text = log.read_text()
    assert 'UPDATE "auth_user"' in text  # the SQL was logged ...
    assert "Tr1cky-pass" not in text  # ... but never the password


def test_database_folder_that_cannot_be_made_is_a_clear_error(workspace):
    (workspace / "setup.ini").write_text("[project]\nname = vantorelle\n")  # a workspace
    blocker = workspace / "dbs"
    blocker.write_text("a file where the folder should be")
    proc = subprocess.run([str(Path(sys.executable).parent / "tesmor-cmd"), "migrate"], cwd=workspace,
                          capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items() if k not in ("DJANGO_SETTINGS_MODULE", "TESMOR_DB_PATH")})
    assert proc.returncode == 1
    assert f"tesmor-cmd migrate: error: Cannot create the database folder {str(blocker)!r}" in proc.stderr
    assert "Set TESMOR_DB_PATH to a writable location." in proc.stderr
    assert blocker.read_text() == "a file where the folder should be"
