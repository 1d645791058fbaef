#include "admin/admin.h"
#include "python/django_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_initadmin(py::module_& m) {
  m.def("init_admin", [] {
    py_host::HostDjango django;
    admin::init_admin(django);
  }, "Make sure the administrator account exists.");
}

}  // namespace tesmor::py_bind
