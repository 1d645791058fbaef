#include "python/modules.h"

namespace tesmor::py_bind {

void bind_initpwd(py::module_&) {}

}  // namespace tesmor::py_bind
