// One binding function per command module of the tesmor_cmd package.
#pragma once
#include <pybind11/pybind11.h>

namespace tesmor::py_bind {

namespace py = pybind11;

#define TESMOR_MODULES(X) \
  X(auto_update)          \
  X(baseurl)              \
  X(build)                \
  X(changeapps)           \
  X(copyfile)             \
  X(createapi)            \
  X(createapp)            \
  X(deploy)               \
  X(init)                 \
  X(initadmin)            \
  X(initpwd)              \
  X(keygen)               \
  X(killport)             \
  X(market)               \
  X(migrate)              \
  X(plugins)              \
  X(project)              \
  X(publish)              \
  X(server)               \
  X(token)                \
  X(welcome)

#define TESMOR_DECLARE_BIND(name) void bind_##name(py::module_& m);
TESMOR_MODULES(TESMOR_DECLARE_BIND)
#undef TESMOR_DECLARE_BIND

}  // namespace tesmor::py_bind

namespace tesmor::server {
struct ServerOptions;
}

namespace tesmor::py_bind {

// Runs the update server until interrupted (bind_server.cc).
int serve(const server::ServerOptions& options);

// The command-line driver: tesmor_cmd.main().
void bind_cli(py::module_& m);

}  // namespace tesmor::py_bind
