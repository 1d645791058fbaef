"""Fixtures for the Django administration commands.

Each command runs in a child interpreter: Django's settings are process-wide
and load once, and some tests choose another settings module.
"""
import shutil

import pytest

from tesmor_testing.admin import run_python


@pytest.fixture(scope="session")
def migrated_db(tmp_path_factory):
    """A database file with every migration of the default settings applied."""
    ws = tmp_path_factory.mktemp("migrated")
    run_python(ws, "migrate()")
    return ws / "dbs" / "db.sqlite3"


@pytest.fixture
def migrated(workspace, migrated_db):
    """The workspace, with a migrated database in dbs/."""
    (workspace / "dbs").mkdir()
    shutil.copy(migrated_db, workspace / "dbs" / "db.sqlite3")
    return workspace
