/*
 * Registers admin::migrate as migrate through def_admin_command, the wrapper shared by the admin
 * commands.
 */
#include "admin/admin.h"
#include "python/django_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_migrate(py::module_& m) {
  py_host::def_admin_command(m, "migrate", &admin::migrate, "Apply the Django migrations of the framework's settings.");
}

}  // namespace tesmor::py_bind
