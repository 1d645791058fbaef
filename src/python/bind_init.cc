#include "python/modules.h"

namespace tesmor::py_bind {

void bind_init(py::module_&) {}

}  // namespace tesmor::py_bind
