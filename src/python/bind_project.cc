#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/project.h"

namespace tesmor::py_bind {

void bind_project(py::module_& m) {
  m.def(
      "project",
      [](const std::string&) { py_host::run_scaffold([] { scaffold::project(py_host::scaffold_host()); }); },
      py::arg("folder") = "", "Create the project package named by sys.argv[2] and its workspace.");
}

}  // namespace tesmor::py_bind
