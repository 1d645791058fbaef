"""URL routes of the project: every app that has a urls module is mounted
under its own name, e.g. /home/ for vantorelle.home."""
import importlib
import json
import os

from django.urls import include, path


def _apps():
    here = os.path.dirname(os.path.abspath(__file__))
    listing = os.path.join(os.path.dirname(here), "apps.json")
    try:
        with open(listing, encoding="utf-8") as f:
            return [name for name in json.load(f) if name.startswith(__package__ + ".")]
    except (OSError, ValueError):
        return []


def app_urlpatterns():
    patterns = []
    for app in _apps():
        try:
            importlib.import_module(app + ".urls")
        except ModuleNotFoundError:
            continue
        patterns.append(path(app.rsplit(".", 1)[1] + "/", include(app + ".urls")))
    return patterns


urlpatterns = app_urlpatterns()
