// The publisher: packs a finished build into an LZMA ZIP archive and uploads
// it to the update server after asking whether the release is wanted.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/http.h"

namespace tesmor::publish {

// What loading launcher.py as a module gave.
struct LauncherModule {
  bool loaded = false;
  std::string error;     // the error text when not loaded
  std::string app_name;  // its app_name ("" when absent or empty)
};

// What the publisher needs from the host interpreter.
struct PublishHost {
  // The server base URL (the baseurl command's value).
  std::function<std::string()> base_url;
  // Loads and runs the file at path as a module named "launcher".
  std::function<LauncherModule(const std::string& path)> load_launcher;
};

// The application name defined by <cwd>/launcher.py, or nothing after
// printing why not.
std::optional<std::string> read_launcher_app_name(const PublishHost& host);

struct PublishOptions {
  // The server's base URL; "" takes TESMOR_SERVER_URL, else host.base_url().
  std::string server_url;
  // Replace a newer published version.
  bool allow_downgrade = false;
  // An object store to publish to (s3://BUCKET/PREFIX) instead of the
  // update server.
  std::string to;
  // Replace a published version whose files differ.
  bool replace = false;
  // Parallel connections to an object store.
  int connections = 8;
  // Days until installations stop taking the release (signed releases).
  int expires_days = 90;
  // Re-sign this already published version as the newest release, so that
  // installations go back to it ("" for a normal publish).
  std::string rollback_to;
};

// Publishes the build for os_label; true when uploaded or when the server
// already has the release, false after printing the reason otherwise.
//
// Uploading needs an upload token: TESMOR_UPLOAD_TOKEN, else the file
// upload_token in the user's tesmor config folder. The release manifest is
// signed with every signing key there is (see sign/release_keys.h), one
// signature file each; a workspace with signing.pub is not published
// without one. The signed comment carries the release's sequence number
// (above the one the area serves), its area and its expiry (see
// sign/release_claims.h).
//
// With rollback_to, nothing is built or uploaded but the manifest of that
// version and its new signatures: the manifest comes from the version's
// folder in build/ when it is there, else from the version folder on the
// server, where it must carry a signature by a key of signing.pub. The
// server checks that the version's files are there unchanged.
bool publish(const std::string& os_label, const std::string& code, const PublishHost& host,
             const PublishOptions& options = {});

// The same, with both requests going through client.
bool publish(const std::string& os_label, const std::string& code, const PublishHost& host,
             const PublishOptions& options, http::HttpClient& client);

}  // namespace tesmor::publish
