#include "admin/admin.h"
#include "python/django_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_initpwd(py::module_& m) {
  m.def("init_password", [] {
    py_host::HostDjango django;
    admin::init_password(django);
  }, "Put the administrator's password back to the initial one.");
}

}  // namespace tesmor::py_bind
