// One binding function per command module of the tesmor_cmd package.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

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

// Removes old releases from the object store `to`, else the update server's
// root (bind_publish.cc); false when it could not.
bool prune(int keep, const std::optional<std::string>& to, const std::optional<std::string>& root, bool dry_run);

// Copies the installed project package named by sys.argv[2] into the current
// folder (bind_market.cc); true when it was copied.
bool copy_project(const std::string& folder);

// The command-line driver: tesmor_cmd.main().
void bind_cli(py::module_& m);

}  // namespace tesmor::py_bind
