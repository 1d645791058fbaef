#include "core/fs.h"
#include "core/output.h"
#include "python/modules.h"
#include "sign/release_keys.h"

namespace tesmor::py_bind {

void bind_keygen(py::module_& m) {
  m.def(
      "keygen",
      [](const std::string&) { sign::keygen_command(current_dir()); },
      py::arg("folder") = "", py::call_guard<py::gil_scoped_release>(),
      "Make a release signing key pair: the secret key in the user's config folder, the public key "
      "added to the workspace's signing.pub.");
}

}  // namespace tesmor::py_bind
