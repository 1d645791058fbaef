#include "python/modules.h"

namespace tesmor::py_bind {

void bind_createapp(py::module_&) {}

}  // namespace tesmor::py_bind
