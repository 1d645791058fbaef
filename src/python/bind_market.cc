/*
 * Binds copy_project, which copies an installed project package into the current folder through
 * the scaffold host, after checking the framework's package-check module.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/project.h"

namespace tesmor::py_bind {

bool copy_project(const std::string& folder) {
  // The market works with the framework's package checks; without them the
  // command is not available.
  py::module_ checks = py::module_::import("tesmor.server.server.pkgcheck");
  // A missing name raises ImportError worded like a failed from-import, so callers see the usual
  // message.
  for (const char* name : {"pkg_check", "cwd_check", "ignore_pkg", "ignore_cwd"}) {
    if (!py::hasattr(checks, name)) {
      throw py::import_error(std::string("cannot import name '") + name +
                             "' from 'tesmor.server.server.pkgcheck'");
    }
  }
  return py_host::run_scaffold([&] { return scaffold::copy_project(py_host::scaffold_host(), folder); });
}

void bind_market(py::module_& m) {
  // The binding drops copy_project's boolean result, so Python gets None.
  m.def("copy_project", [](const std::string& folder) { copy_project(folder); }, py::arg("folder") = "",
        "Copy the installed project package named by sys.argv[2] into the current folder.");
}

}  // namespace tesmor::py_bind
