// The tesmor_cmd extension: one compiled module whose command modules are
// registered as tesmor_cmd.<name> in sys.modules, so "from tesmor_cmd.build
// import build" works like a package import.
#include "python/host.h"
#include "python/modules.h"

namespace py = pybind11;
using namespace tesmor::py_bind;

PYBIND11_MODULE(tesmor_cmd, m) {
  m.doc() = "Tesmor CMD library";
  tesmor::py_host::install(m);
  py::dict modules = py::module_::import("sys").attr("modules");
#define TESMOR_REGISTER(name)                          \
  {                                                    \
    py::module_ sub = m.def_submodule(#name);          \
    bind_##name(sub);                                  \
    modules["tesmor_cmd." #name] = sub;                \
  }
  TESMOR_MODULES(TESMOR_REGISTER)
#undef TESMOR_REGISTER
  bind_cli(m);
}
