/*
 * Binds new_api; its folder argument is accepted and ignored, and run_scaffold runs the step with
 * the scaffold host.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/apps.h"

namespace tesmor::py_bind {

void bind_createapi(py::module_& m) {
  m.def(
      "new_api",
      [](const std::string&) { py_host::run_scaffold([] { scaffold::new_api(py_host::scaffold_host()); }); },
      py::arg("folder") = "", "Add the API app named by sys.argv[2] to the workspace's project.");
}

}  // namespace tesmor::py_bind
