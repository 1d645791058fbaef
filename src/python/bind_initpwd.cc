/*
 * Registers admin::init_password as init_password through def_admin_command, the wrapper shared by
 * the admin commands.
 */
#include "admin/admin.h"
#include "python/django_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_initpwd(py::module_& m) {
  py_host::def_admin_command(m, "init_password", &admin::init_password, "Put the administrator's password back to the initial one.");
}

}  // namespace tesmor::py_bind
