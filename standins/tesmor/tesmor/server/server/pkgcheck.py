"""Which packages are Tesmor packages.

A Tesmor package is a Python package folder holding a tesmorconf.ini whose
"[mode] name" is "project" or "plugins". pkg_check() looks for them among
the installed distributions, cwd_check() among the folders of a workspace.
ignore_pkg and ignore_cwd list what is never worth looking into.
"""
import importlib.metadata
import importlib.util
import os

from tesmor.cmd.file.discovered_apps import IGNORED_FOLDERS, package_mode

# Distributions that are never Tesmor packages (compared case-insensitively,
# "-" and "_" alike).
ignore_pkg = [
    "pip", "setuptools", "wheel", "django", "tomlkit", "nuitka", "pytest",
    "tesmor", "tesmor-cmd", "tesmor-token", "asgiref", "sqlparse", "pyyaml",
]

# Workspace folders that never hold a Tesmor package.
ignore_cwd = sorted(IGNORED_FOLDERS)


def _normal(name):
    return name.lower().replace("-", "_")


def _mode(folder):
    mode = package_mode(folder)
    return mode if mode in ("project", "plugins") else None


def pkg_check():
    """[(package, mode)] of the installed Tesmor packages, sorted by name."""
    ignored = {_normal(n) for n in ignore_pkg}
    found = {}
    for dist in importlib.metadata.distributions():
        name = dist.metadata.get("Name")
        if not name or _normal(name) in ignored:
            continue
        package = _normal(name)
        try:
            spec = importlib.util.find_spec(package)
        except (ImportError, ValueError):
            continue
        if spec is None or not spec.has_location or not spec.submodule_search_locations:
            continue
        mode = _mode(os.path.dirname(os.path.realpath(spec.origin)))
        if mode:
            found[package] = mode
    return sorted(found.items())


def cwd_check(path=None):
    """[(folder, mode)] of the Tesmor packages in the workspace at path (the
    current folder by default), sorted by name."""
    root = os.path.abspath(path or os.getcwd())
    ignored = set(ignore_cwd)
    found = []
    for entry in sorted(os.listdir(root)):
        folder = os.path.join(root, entry)
        if entry in ignored or entry.startswith(".") or not os.path.isdir(folder):
            continue
        mode = _mode(folder)
        if mode:
            found.append((entry, mode))
    return found
