#include "python/modules.h"

namespace tesmor::py_bind {

void bind_auto_update(py::module_&) {}

}  // namespace tesmor::py_bind
