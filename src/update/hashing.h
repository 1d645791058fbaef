// Hashing installed files the way a release manifest records them (whole
// files, or per block), and the two readers of a manifest file entry.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"

namespace tesmor::update {

// Block length used when a block-level entry carries no "block_size".
constexpr uint64_t kBlockSize = 262144;

// Hex SHA-256 of each block of block_size bytes (block_size > 0).
std::vector<std::string> hash_blocks(const std::string& path, uint64_t block_size = kBlockSize);

bool is_block_entry(const rapidjson::Value& val);
// The entry's whole-file hash value: the string itself, or an object's
// "sha256" member (any JSON type); nullptr when there is none.
const rapidjson::Value* entry_sha256(const rapidjson::Value& val);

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
