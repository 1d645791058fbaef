#include "python/modules.h"

namespace tesmor::py_bind {

void bind_initadmin(py::module_&) {}

}  // namespace tesmor::py_bind
