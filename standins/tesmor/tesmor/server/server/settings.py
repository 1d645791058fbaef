"""Django settings of the framework's server.

Everything that differs between machines comes from environment variables:

- TESMOR_DB_PATH: the SQLite database file (default: dbs/db.sqlite3 in the
  current working directory, the workspace root);
- TESMOR_SECRET_KEY: Django's SECRET_KEY (a development default otherwise);
- TESMOR_DEBUG: "1" turns Django's debug mode on.

The workspace's project apps are added when the workspace root (the current
working directory) holds an apps.json listing them.
"""
import importlib.util
import json
import logging
import os
import sys
from pathlib import Path

from django.core.exceptions import ImproperlyConfigured

logger = logging.getLogger(__name__)

WORKSPACE_DIR = Path.cwd()

SECRET_KEY = os.environ.get("TESMOR_SECRET_KEY") or "django-insecure-tesmor-development-key"
DEBUG = os.environ.get("TESMOR_DEBUG", "") == "1"
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "[::1]"]


def _database_path():
    path = Path(os.environ.get("TESMOR_DB_PATH") or WORKSPACE_DIR / "dbs" / "db.sqlite3")
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise ImproperlyConfigured(
            f"Cannot create the database folder {str(path.parent)!r}: {e.strerror}. "
            "Set TESMOR_DB_PATH to a writable location."
        ) from e
    return path


def _app_names(data):
    """The app names in apps.json: a list, or an object with an "apps" or
    "installed_apps" list; each item a name or an object with a "name"."""
    if isinstance(data, dict):
        data = data.get("apps", data.get("installed_apps", []))
    if not isinstance(data, list):
        return []
    names = []
    for item in data:
        if isinstance(item, dict):
            item = item.get("name")
        if isinstance(item, str) and item.strip():
            names.append(item.strip())
    return names


def _workspace_apps():
    """The project apps listed in the workspace's apps.json that can be
    imported; a missing or unreadable file adds none."""
    apps_file = WORKSPACE_DIR / "apps.json"
    if not apps_file.is_file():
        return []
    try:
        names = _app_names(json.loads(apps_file.read_text(encoding="utf-8")))
    except (OSError, ValueError) as e:
        logger.warning("Ignoring %s: %s", apps_file, e)
        return []
    if str(WORKSPACE_DIR) not in sys.path:
        sys.path.insert(0, str(WORKSPACE_DIR))
    found = []
    for name in names:
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            spec = None
        if spec is None:
            logger.warning("App %r listed in %s cannot be imported; skipped", name, apps_file)
        elif name not in found:
            found.append(name)
    return found


INSTALLED_APPS = [
    "django.contrib.admin",
    "django.contrib.auth",
    "django.contrib.contenttypes",
    "django.contrib.sessions",
    "django.contrib.messages",
    "django.contrib.staticfiles",
    "tesmor.server.core",
]
INSTALLED_APPS += [app for app in _workspace_apps() if app not in INSTALLED_APPS]

MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
    "django.contrib.messages.middleware.MessageMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]

ROOT_URLCONF = "tesmor.server.server.urls"

TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "DIRS": [],
        "APP_DIRS": True,
        "OPTIONS": {
            "context_processors": [
                "django.template.context_processors.request",
                "django.contrib.auth.context_processors.auth",
                "django.contrib.messages.context_processors.messages",
            ],
        },
    },
]

DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": _database_path(),
    }
}

LANGUAGE_CODE = "en-us"
TIME_ZONE = "UTC"
USE_I18N = True
USE_TZ = True

STATIC_URL = "static/"
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
