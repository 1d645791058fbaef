/*
 * bind_plugins adds no attributes to the module it receives.
 */
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_plugins(py::module_&) {}

}  // namespace tesmor::py_bind
