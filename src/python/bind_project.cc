/*
 * Registers scaffold::project as project through def_scaffold_command, which creates a project
 * package and its workspace.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/project.h"

namespace tesmor::py_bind {

void bind_project(py::module_& m) {
  py_host::def_scaffold_command(m, "project", &scaffold::project,
                               "Create the project package named by sys.argv[2] and its workspace.");
}

}  // namespace tesmor::py_bind
