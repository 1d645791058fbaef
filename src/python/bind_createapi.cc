#include "python/modules.h"

namespace tesmor::py_bind {

void bind_createapi(py::module_&) {}

}  // namespace tesmor::py_bind
