#include <pybind11/stl.h>

#include "core/fs.h"
#include "core/output.h"
#include "python/modules.h"
#include "sign/release_keys.h"

namespace tesmor::py_bind {

void bind_keygen(py::module_& m) {
  m.def(
      "keygen",
      [](const std::string&, bool rotate, const std::optional<std::string>& revoke) {
        if (revoke) {
          sign::RevokeResult r = sign::revoke_key(current_dir(), *revoke);
          print_line("Signing key " + r.key_id + " revoked: listed in " + sign::kRevokedFile +
                     (r.was_trusted ? std::string(" and taken out of ") + sign::kPublicKeyFile : std::string()) +
                     ". Every release published from now on tells installations never to trust it again.");
          return;
        }
        sign::KeygenResult r = sign::keygen(current_dir(), rotate);
        print_line("Signing key " + r.key_id + " created.");
        print_line("  secret key: " + r.secret_path + " (keep it private; it never goes into a workspace)");
        print_line("  public key: " + r.public_path + " (commit it; builds ship it to every installation)");
        if (rotate)
          print_line("Releases are now signed with every key; once installations run a build that trusts the "
                     "new key, retire the old one (see the README's \"Security model\").");
      },
      py::arg("folder") = "", py::arg("rotate") = false, py::arg("revoke") = py::none(),
      py::call_guard<py::gil_scoped_release>(),
      "Make a release signing key pair: the secret key in the user's config folder, the public key "
      "added to the workspace's signing.pub (rotate: the next key beside the existing one; revoke: give "
      "up a key id for good).");
}

}  // namespace tesmor::py_bind
