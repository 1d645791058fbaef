/*
 * Registers admin::init_admin as init_admin through def_admin_command, the wrapper shared by the
 * admin commands.
 */
#include "admin/admin.h"
#include "python/django_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_initadmin(py::module_& m) {
  py_host::def_admin_command(m, "init_admin", &admin::init_admin, "Make sure the administrator account exists.");
}

}  // namespace tesmor::py_bind
