// What the update client knows about the installation it runs in: the
// application folder, the platform labels naming its release manifest, the
// access key left by the builder, the client's ignore rule, file and block
// hashing and the two readers of a manifest file entry. Nothing here prints
// or talks to the network.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sha256.h"


namespace tesmor::update {

// Block length used when a block-level entry carries no "block_size".
constexpr uint64_t kBlockSize = 262144;

struct Platform {
  std::string os, arch, display;
};

// Labels for a machine name as uname reports it ("x86_64", "aarch64"...).
Platform platform_for_machine(std::string_view machine);
// Labels of the running machine.
Platform detect_platform();

// Full path of the running executable as the kernel reports it.
std::string exe_path();
// Directory of the running executable, or of the executable at exe_path.
std::string app_dir();
std::string app_dir(const std::string& exe_path);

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

// Hex SHA-256 of each block of block_size bytes (block_size > 0).
std::vector<std::string> hash_blocks(const std::string& path, uint64_t block_size = kBlockSize);

bool is_block_entry(const rapidjson::Value& val);
// The entry's whole-file hash value: the string itself, or an object's
// "sha256" member (any JSON type); nullptr when there is none.
const rapidjson::Value* entry_sha256(const rapidjson::Value& val);

// The update's own files, by last path component: release manifests,
// manifest.json and the update scripts. Never scanned nor deleted.
bool is_update_bookkeeping_name(std::string_view name);

// The folder listed the way the client sees it: relative path -> hex SHA-256.
std::vector<std::pair<std::string, std::string>> scan_local_files(
    const std::string& app_dir, const std::vector<std::string>& ignore_patterns);

// True when a manifest path stays inside the folder it is joined to: not
// empty, not absolute, no ".." component and no NUL.
bool is_safe_manifest_path(std::string_view rel);

}  // namespace tesmor::update

namespace tesmor::update {

// Hashes many installed files one after another with one buffer and one
// hashing context, opening each relative to a cached handle of its folder
// (manifest paths come grouped by folder). A small file costs an open, one
// read and a close, and no allocation.
class InstalledFiles {
 public:
  explicit InstalledFiles(std::string app_dir);
  ~InstalledFiles();
  InstalledFiles(const InstalledFiles&) = delete;
  InstalledFiles& operator=(const InstalledFiles&) = delete;

  enum class Status { kNotRegular, kUnreadable, kHashed };
  // Whole-file SHA-256 of <app_dir>/<rel>; kNotRegular when it is not an
  // existing regular file.
  Status whole(std::string_view rel, Digest& digest);
  // Hex SHA-256 per block of block_size bytes.
  Status blocks(std::string_view rel, uint64_t block_size, std::vector<std::string>& out);
  // True when <app_dir>/<rel> is an existing regular file (or a link to one).
  bool is_regular(std::string_view rel) const;

 private:
  // Opens <app_dir>/<rel> for reading; -1 when it cannot be opened.
  int open_file(std::string_view rel);
  // What a path that could not be opened is: kUnreadable when it is a
  // regular file, kNotRegular otherwise.
  Status failure(std::string_view rel) const {
    return is_regular(rel) ? Status::kUnreadable : Status::kNotRegular;
  }
  std::string app_dir_;
  std::string folder_;         // rel's folder part that folder_fd_ is open on
  int folder_fd_ = -1;
  bool folder_open_ = false;   // folder_ is the folder last tried
  std::string name_;           // the last name opened, NUL-terminated
  bool noatime_ = true;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  Sha256 sha_;
};

}  // namespace tesmor::update
