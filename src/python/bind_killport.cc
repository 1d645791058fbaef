#include "python/modules.h"

namespace tesmor::py_bind {

void bind_killport(py::module_&) {}

}  // namespace tesmor::py_bind
