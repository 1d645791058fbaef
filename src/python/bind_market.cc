#include "python/modules.h"

namespace tesmor::py_bind {

void bind_market(py::module_&) {}

}  // namespace tesmor::py_bind
