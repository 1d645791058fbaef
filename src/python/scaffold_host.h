// The scaffolding commands' Host, served by the interpreter, and the wrapper
// the scaffolding bindings call the core through.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "scaffold/host.h"

namespace tesmor::py_host {

namespace py = pybind11;

// The Host every scaffolding binding passes to the core. Each of its calls
// takes the GIL; an exception raised by the interpreter becomes a HostError
// that carries it (an interrupt or exit request stays as it is).
scaffold::Host& scaffold_host();

// Runs fn with the GIL released.
template <class F>
auto run_scaffold(F&& fn) -> decltype(fn()) {
  py::gil_scoped_release nogil;
  return fn();
}

// Defines the scaffolding command name: fn on the interpreter's Host. It takes
// an optional folder argument it does not use; the name to create comes from
// sys.argv.
inline void def_scaffold_command(py::module_& m, const char* name, bool (*fn)(scaffold::Host&),
                                 const char* doc) {
  m.def(name, [fn](const std::string&) { run_scaffold([fn] { fn(scaffold_host()); }); },
        py::arg("folder") = "", doc);
}

// os.fspath(value) as text, so str and path-like objects are both accepted.
std::string fs_path(const py::object& value);

}  // namespace tesmor::py_host
