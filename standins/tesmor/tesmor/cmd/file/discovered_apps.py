"""Lists the workspace's Django apps in apps.json.

main(workspace_path) looks at every package folder of the workspace that
carries a tesmorconf.ini. In a project package ("[mode] name = project") each
sub-folder holding an apps.py is an app, named "<package>.<folder>"; a plugin
package ("[mode] name = plugins") that holds an apps.py is an app itself.
The names are written to apps.json in the workspace root as a JSON list,
projects first in folder-name order; the framework's settings add them to
INSTALLED_APPS and the builder ships the file with the application.
"""
import configparser
import json
import os
import sys

# Folders of a workspace that never hold packages.
IGNORED_FOLDERS = {
    "build", "publish", "dist", "logs", "dbs", "templates", "node_modules",
    "__pycache__", ".git", ".github", ".venv", "venv",
}


def package_mode(folder):
    """The mode of a package folder, or None when it is no Tesmor package."""
    conf = os.path.join(folder, "tesmorconf.ini")
    if not os.path.isfile(conf):
        return None
    parser = configparser.ConfigParser()
    try:
        parser.read(conf, encoding="utf-8")
    except (configparser.Error, UnicodeDecodeError):
        return None
    return parser.get("mode", "name", fallback=None)


def discover(workspace):
    """The dotted names of the apps in the workspace."""
    projects, plugins = [], []
    for entry in sorted(os.listdir(workspace)):
        folder = os.path.join(workspace, entry)
        if entry in IGNORED_FOLDERS or entry.startswith(".") or not os.path.isdir(folder):
            continue
        if not entry.isidentifier():
            continue
        mode = package_mode(folder)
        if mode == "project":
            for app in sorted(os.listdir(folder)):
                if app.isidentifier() and os.path.isfile(os.path.join(folder, app, "apps.py")):
                    projects.append(f"{entry}.{app}")
        elif mode == "plugins" and os.path.isfile(os.path.join(folder, "apps.py")):
            plugins.append(entry)
    return projects + plugins


def main(workspace_path=None):
    root = os.path.abspath(workspace_path or os.getcwd())
    apps = discover(root)
    target = os.path.join(root, "apps.json")
    temp = target + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(apps, f, indent=2, ensure_ascii=False)
    os.replace(temp, target)
    return apps


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
