/*
 * Registers scaffold::new_app under the name new_app through the shared def_scaffold_command
 * helper.
 */
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/apps.h"

namespace tesmor::py_bind {

void bind_createapp(py::module_& m) {
  py_host::def_scaffold_command(m, "new_app", &scaffold::new_app,
                               "Add the app named by sys.argv[2] to the workspace's project.");
}

}  // namespace tesmor::py_bind
