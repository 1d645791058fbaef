#include "python/modules.h"

namespace tesmor::py_bind {

void bind_welcome(py::module_&) {}

}  // namespace tesmor::py_bind
