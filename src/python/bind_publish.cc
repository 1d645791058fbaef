/*
 * Binds the release publishing commands: publish packs a build and sends it to the update server
 * or an object store, prune trims old versions, and two helpers read the launcher's app name and
 * write ZIP archives. Each builds its C++ inputs from the Python arguments while holding the GIL
 * and releases it only for the work itself, so py_host objects are made before Python is left.
 */
#include <pybind11/stl.h>

#include "core/fs.h"
#include "core/output.h"
#include "publish/prune.h"
#include "publish/publisher.h"
#include "publish/s3_target.h"
#include "server/update_server.h"
#include "zip/zip_writer.h"
#include "python/host.h"
#include "python/publish_host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

// Picks the store to prune: an s3 store when `to` is given, otherwise the given root folder or the
// server's default root. It prints why and returns false when that folder is missing or the store
// cannot be made.
bool prune(int keep, const std::optional<std::string>& to, const std::optional<std::string>& root, bool dry_run) {
  py::gil_scoped_release release;
  std::unique_ptr<publish::Store> store;
  // An empty root counts as not given, so the default root is used.
  const bool given_root = root && !root->empty();
  const std::string folder = given_root ? *root : server::default_root();
  // The folder check applies only when no object store is named; e.g. prune(3) with no root checks
  // server::default_root() and fails here if it is not a directory.
  if (!to && !is_dir(folder)) {
    print_failure("[prune] no such folder: " + folder +
                  (given_root ? std::string() : " (the update server's default root; name its root with --root DIR)"));
    return false;
  }
  try {
    store = to ? publish::s3_store(*to, 8) : publish::folder_store(folder);
  } catch (const Error& e) {
    print_failure(std::string("[prune] ") + e.what());
    return false;
  }
  return publish::prune(*store, keep, dry_run);
}

void bind_publish(py::module_& m) {
  m.def(
      "publish",
      [](const std::string& os_label, const std::string& code, const std::string&,
         const std::optional<std::string>& server_url, bool allow_downgrade, const std::optional<std::string>& to,
         bool replace, int connections, int expires_days, const std::optional<std::string>& rollback_to) {
        // The host is fetched while the GIL is held; it is released only for publish itself.
        publish::PublishHost host = py_host::publish_host();
        publish::PublishOptions options;
        options.server_url = server_url.value_or("");
        options.allow_downgrade = allow_downgrade;
        options.to = to.value_or("");
        options.replace = replace;
        options.connections = connections;
        options.expires_days = expires_days;
        options.rollback_to = rollback_to.value_or("");
        py::gil_scoped_release release;
        return publish::publish(os_label, code, host, options);
      },
      py::arg("os_label"), py::arg("code"), py::arg("folder") = "", py::arg("server_url") = py::none(),
      py::arg("allow_downgrade") = false, py::arg("to") = py::none(), py::arg("replace") = false,
      py::arg("connections") = 8, py::arg("expires_days") = 90, py::arg("rollback_to") = py::none(),
      "Pack the build for os_label and upload it to the update server, or put its files into the "
      "object store `to` (s3://BUCKET/PREFIX); with rollback_to, sign that published version anew as "
      "the newest release.");
  m.def("prune", &prune, py::arg("keep"), py::arg("to") = py::none(), py::arg("root") = py::none(),
        py::arg("dry_run") = false,
        "Remove old version folders, and the delta objects only they needed, from the object store `to` "
        "or the update server's root folder, keeping the newest `keep` versions and the current one.");
  m.def(
      "_read_launcher_app_name",
      []() -> py::object {
        // The host is made under the GIL, only the launcher read runs without it, and a missing
        // name becomes None.
        publish::PublishHost host = py_host::publish_host();
        std::optional<std::string> name;
        {
          py::gil_scoped_release release;
          name = publish::read_launcher_app_name(host);
        }
        if (!name) return py::none();
        return py::str(*name);
      },
      "The app_name defined by the workspace's launcher.py, or None.");
  m.def(
      "_write_zip",
      [](const std::string& archive, const std::vector<std::pair<std::string, std::string>>& members,
         unsigned threads, bool force_zip64) {
        std::vector<zip::ZipMember> list;
        // The members are copied into ZipMember values before the GIL is released, so the archive
        // writer never touches Python objects.
        for (const auto& [name, path] : members) list.push_back({name, path});
        zip::ZipOptions opt;
        opt.threads = threads;
        opt.force_zip64 = force_zip64;
        py::gil_scoped_release release;
        zip::write_zip(archive, list, opt);
      },
      py::arg("archive"), py::arg("members"), py::arg("threads") = 0, py::arg("force_zip64") = false,
      "Write an LZMA ZIP archive of (name, path) members, as the publisher packs a build.");
}

}  // namespace tesmor::py_bind
