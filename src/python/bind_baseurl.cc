/*
 * Exposes the framework server's base URL to Python as baseurl().
 */
#include "core/baseurl.h"
#include "python/modules.h"

namespace tesmor::py_bind {

void bind_baseurl(py::module_& m) {
  m.def("baseurl", &tesmor::baseurl, "The framework server's base URL.");
}

}  // namespace tesmor::py_bind
