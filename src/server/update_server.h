// The reference update server: serves every access key's update area as
// plain files (GET with single Range requests, HEAD), answers the
// publisher's permission check and takes its uploads.
//
// Layout below the root folder:
//   <root>/<key>/media/update/manifest--<App>-<os>-<arch>.json
//   <root>/<key>/media/update/<App>-<version>-<Display>/<files...>
//   <root>/<key>/media/update/manifest--<App>-<os>-<arch>.json.minisig
//   <root>/auth/...   the area of installations without a key (filled by hand)
//   <root>/.tokens.json  upload tokens (hashes only), see tokens.h
// Every file below the root is served at its own path, so any static web
// server pointed at the same root serves the same URLs; names starting with
// "." (the token store, locks, unfinished uploads) are never served.
//
// Writing needs an upload token ("Authorization: Bearer <token>") bound to
// the area's key or to every area; the key alone only names the area.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/filesystem.h"
#include "zip/zip_reader.h"

namespace tesmor::server {

struct ServerOptions {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: any free port
  int workers = 64;
  int backlog = 0;  // connections waiting to be accepted; 0: the system's most
  uint64_t max_upload = 2ull << 30;  // request body bytes of an upload
  zip::ZipLimits archive;            // what an uploaded archive may unpack to
};

// $XDG_DATA_HOME/tesmor/update-server or ~/.local/share/tesmor/update-server.
std::string default_root();

// Options from "--root DIR --port N --host ADDR --workers N --max-upload-mb N
// --max-files N --max-unpacked-mb N --max-ratio N --backlog N"; throws Error on bad usage.
ServerOptions parse_args(const std::vector<std::string>& args);

// Whether text can name one folder below the root: not empty, no "/", "\",
// NUL or control characters, and not starting with ".".
bool safe_segment(const std::string& text);

// "msg" of the permission check: false when the area already holds this
// app's manifest for os and arch at this version, with its version folder.
bool upload_wanted(const std::string& area, const std::string& app, const std::string& version,
                   const std::string& os, const std::string& arch);

// The version published in area for app, os and arch ("" when none).
std::string published_version(const std::string& area, const std::string& app, const std::string& os,
                              const std::string& arch);

// An upload the server refuses to publish, with the HTTP status to answer.
class Refused : public Error {
 public:
  Refused(int status, const std::string& what) : Error(what), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Installs an uploaded archive into area. The archive must hold exactly one
// release manifest at its root, optionally its signature (manifest name +
// ".minisig"), and the manifest's own version folder; every file the
// manifest lists must be in that folder with the listed SHA-256, and the
// manifest must list at least one. A version older than the published one
// is refused unless allow_downgrade. A published version does not change:
// the same files again change nothing (or only make that version the
// published one again), other files are refused (409) unless replace, which
// exchanges the version folders in one step. The version folder is moved in
// first, then the signature and the manifest; when storing fails, the area
// is left as it was. staging is a scratch folder on the same file system, removed by
// the caller; the caller also serialises installs into one area. Every file
// written or moved goes through fs. Returns the manifest's name. Throws
// Refused (or OsError when storing fails).
struct Installed {
  std::string manifest;    // the manifest's name
  bool unchanged = false;  // the area held this very release already
};
Installed install_release(const std::string& archive, const std::string& area, const std::string& staging,
                          const zip::ZipLimits& limits = {}, bool allow_downgrade = false,
                          FileSystem& fs = FileSystem::real(), bool replace = false);

// Removes the scratch folders interrupted uploads left below root.
void remove_stale_scratch(const std::string& root);

class UpdateServer {
 public:
  // Uploads are written, unpacked and published through fs.
  explicit UpdateServer(ServerOptions options, FileSystem& fs = FileSystem::real());
  ~UpdateServer();
  // Binds the listening socket; returns the port. Throws Error.
  int bind();
  // Serves until stop() (blocking).
  void run();
  void stop();
  const ServerOptions& options() const { return options_; }

 private:
  struct Impl;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesmor::server
