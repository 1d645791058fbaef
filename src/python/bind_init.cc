/*
 * Binds create_file, which lays out a workspace through the scaffold host; run_scaffold hands the
 * step's boolean result back to Python.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/init.h"

namespace tesmor::py_bind {

void bind_init(py::module_& m) {
  m.def(
      "create_file",
      [](const std::string& folder) {
        return py_host::run_scaffold([&] { return scaffold::create_file(py_host::scaffold_host(), folder); });
      },
      py::arg("folder") = "", "Lay out a workspace in the current folder; True when every step ran.");
}

}  // namespace tesmor::py_bind
