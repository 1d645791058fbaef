/*
 * Binds two scaffold commands that write an apps.py: one for an app inside a project package, one
 * for a plugin package. Each turns the Python path argument into a string with fs_path, then runs
 * the scaffold step through run_scaffold with the scaffold host.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/apps.h"

namespace tesmor::py_bind {

void bind_changeapps(py::module_& m) {
  m.def(
      "create_project_apps_py",
      [](const py::object& path, const std::string& app, const std::string& name) {
        // The path is converted before run_scaffold, so the scaffold body gets a plain string.
        std::string p = py_host::fs_path(path);
        py_host::run_scaffold([&] { scaffold::create_project_apps_py(py_host::scaffold_host(), p, app, name); });
      },
      py::arg("path"), py::arg("app"), py::arg("name"),
      "Write the apps.py of app name in package app and refresh the discovered apps.");
  m.def(
      "create_plugins_apps_py",
      [](const py::object& path, const std::string& name) {
        std::string p = py_host::fs_path(path);
        py_host::run_scaffold([&] { scaffold::create_plugins_apps_py(py_host::scaffold_host(), p, name); });
      },
      py::arg("path"), py::arg("name"), "Write the apps.py of plugin package name and refresh the discovered apps.");
}

}  // namespace tesmor::py_bind
