/*
 * Binds keygen, which creates or rotates a release signing key pair for the workspace in the
 * current directory, or revokes a key id. The folder argument is ignored, and the whole call runs
 * with the GIL released.
 */
#include <pybind11/stl.h>

#include "core/fs.h"
#include "python/modules.h"
#include "sign/release_keys.h"

namespace tesmor::py_bind {

void bind_keygen(py::module_& m) {
  m.def(
      "keygen",
      [](const std::string&, bool rotate, const std::optional<std::string>& revoke) {
        sign::keygen_command(current_dir(), rotate, revoke);
      },
      py::arg("folder") = "", py::arg("rotate") = false, py::arg("revoke") = py::none(),
      py::call_guard<py::gil_scoped_release>(),
      "Make a release signing key pair: the secret key in the user's config folder, the public key "
      "added to the workspace's signing.pub (rotate: the next key beside the existing one; revoke: give "
      "up a key id for good).");
}

}  // namespace tesmor::py_bind
