// The reference update server: serves every access key's update area as
// plain files (GET with single Range requests, HEAD), answers the
// publisher's permission check and takes its uploads.
//
// Layout below the root folder:
//   <root>/<key>/media/update/manifest--<App>-<os>-<arch>.json
//   <root>/<key>/media/update/<App>-<version>-<Display>/<files...>
//   <root>/auth/...   the area of installations without a key (filled by hand)
// Every file below the root is served at its own path, so any static web
// server pointed at the same root serves the same URLs.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace tesmor::server {

struct ServerOptions {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: any free port
};

// $XDG_DATA_HOME/tesmor/update-server or ~/.local/share/tesmor/update-server.
std::string default_root();

// Options from "--root DIR --port N --host ADDR"; throws Error on bad usage.
ServerOptions parse_args(const std::vector<std::string>& args);

// Whether text can name one folder below the root: not empty, no "/", "\",
// NUL or control characters, and not starting with ".".
bool safe_segment(const std::string& text);

// "msg" of the permission check: false when the area already holds this
// app's manifest for os and arch at this version, with its version folder.
bool upload_wanted(const std::string& area, const std::string& app, const std::string& version,
                   const std::string& os, const std::string& arch);

// Unpacks an uploaded archive into area: the version folder(s) first, then
// the manifest, each moved in by rename. staging is a scratch folder on the
// same file system, removed by the caller. Returns the manifest's name.
// Throws Error when the archive is unsafe or is not a release.
std::string install_release(const std::string& archive, const std::string& area, const std::string& staging);

class UpdateServer {
 public:
  explicit UpdateServer(ServerOptions options);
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
