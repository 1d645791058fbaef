/*
 * Exposes scaffold::welcome directly, with no wrapper and no GIL release.
 */
#include "python/modules.h"
#include "scaffold/welcome.h"

namespace tesmor::py_bind {

void bind_welcome(py::module_& m) {
  m.def("welcome", &scaffold::welcome, "Print the framework's banner.");
}

}  // namespace tesmor::py_bind
