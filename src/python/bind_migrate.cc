#include "admin/admin.h"
#include "python/django_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_migrate(py::module_& m) {
  m.def("migrate", [] {
    py_host::HostDjango django;
    admin::migrate(django);
  }, "Apply the Django migrations of the framework's settings.");
}

}  // namespace tesmor::py_bind
