/*
 * Binds the upload token commands add, list and revoke for the update server, each run with the
 * GIL released; root defaults to an empty string passed through to the server's token functions.
 */
#include "python/modules.h"
#include "server/tokens.h"

namespace tesmor::py_bind {

void bind_token(py::module_& m) {
  auto nogil = py::call_guard<py::gil_scoped_release>();
  m.def(
      "add", [](const std::string& key, const std::string& root) { return server::token_add_command(root, key); },
      py::arg("key"), py::arg("root") = "", nogil,
      "Make an upload token for area key ('*': every area) and print it once; returns it.");
  m.def("list", &server::token_list_command, py::arg("root") = "", nogil,
        "Print the server's upload tokens (id, creation time, area).");
  m.def(
      "revoke", [](const std::string& id, const std::string& root) { server::token_revoke_command(root, id); },
      py::arg("id"), py::arg("root") = "", nogil, "Revoke the upload token with this id.");
}

}  // namespace tesmor::py_bind
