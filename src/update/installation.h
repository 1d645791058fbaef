// What the update client knows about the installation it runs in: the
// access key and settings the builder left in build.json, the client's ignore
// rule, the update's own file names, the installed files as the client sees
// them, and which manifest paths may be joined to the application folder.
// Nothing here prints or talks to the network.
#pragma once
#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmor::update {

// "COMMUNITY_KEY" of <app_dir>/build.json (a JSON string most of the time,
// parsed into doc), or nullptr when the file, the member or a readable JSON
// object is missing.
const rapidjson::Value* community_key_value(const std::string& app_dir, rapidjson::Document& doc);
// The key when it is a string (what the update URL uses).
std::optional<std::string> load_community_key(const std::string& app_dir);

// What the update check takes from <app_dir>/build.json, read once:
// - community_key: "COMMUNITY_KEY" when it is a string;
// - public_keys: "PUBLIC_KEYS", the release signing keys (minisign base64
//   lines) this installation trusts; nothing when build.json has no such
//   member. A member that is not a list of strings gives entries that fail
//   to parse, so a damaged list never turns checking off;
// - server_url: "SERVER_URL" (the workspace's server_url setting) as a base
//   URL ending in "/", or nothing when missing or not a plain http(s) URL;
//   the compiled-in base URL applies then.
struct BuildInfo {
  std::optional<std::string> community_key;
  std::optional<std::vector<std::string>> public_keys;
  std::optional<std::string> server_url;
};
BuildInfo load_build_info(const std::string& app_dir);

std::vector<std::string> read_gitignore(const std::string& app_dir);
bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns);

// The update's own files, by last path component: release manifests,
// manifest.json, the update scripts and the installation's trust file. Never
// scanned nor deleted.
bool is_update_bookkeeping_name(std::string_view name);

// The folder listed the way the client sees it: relative path -> hex SHA-256.
std::vector<std::pair<std::string, std::string>> scan_local_files(
    const std::string& app_dir, const std::vector<std::string>& ignore_patterns);

// True when a manifest path stays inside the folder it is joined to: not
// empty, not absolute, no ".." component and no NUL.
bool is_safe_manifest_path(std::string_view rel);

}  // namespace tesmor::update
