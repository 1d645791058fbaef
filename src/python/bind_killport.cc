/*
 * Binds kill_process_on_port, taking the port as an int and running the kill with the GIL
 * released.
 */
#include "python/modules.h"
#include "scaffold/killport.h"

namespace tesmor::py_bind {

void bind_killport(py::module_& m) {
  m.def("kill_process_on_port", [](int port) { scaffold::kill_process_on_port(port); }, py::arg("port"),
        py::call_guard<py::gil_scoped_release>(), "Kill the process listening on the local TCP port.");
}

}  // namespace tesmor::py_bind
