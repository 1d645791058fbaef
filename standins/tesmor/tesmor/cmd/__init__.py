"""Starting material of the framework's scaffolding commands.

- file/: the workspace template: the files and example project packages a new
  workspace receives, the project mode file and the plugin version module.
  Its discovered_apps module writes a workspace's apps.json: a JSON list of
  the dotted names of the workspace's Django apps.
- extends/: the skeleton of a plain app (and of a plugin package). It has no
  __init__.py on purpose: a plugin package writes its own package marker
  before the skeleton is copied over it, and apps made from it are loaded as
  namespace packages.
- newapi/: the skeleton of an API app, whose "Example"/"example" names and
  framework imports are rewritten for the new app.
"""
