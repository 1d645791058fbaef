// The download plan: which files (or which blocks of large files) to fetch
// and which installed files to remove, from the local and remote manifests.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesmor::update {

struct DownloadItem {
  std::string path;  // manifest path
  // Block item (has_blocks): the differing block indices; an empty list means
  // the file is downloaded whole.
  bool has_blocks = false;
  std::vector<uint64_t> blocks;
  // The entry's "block_size" (the default block size when missing); 0 when
  // the member is not a positive integer.
  uint64_t block_size = 0;
  std::optional<uint64_t> size;    // the entry's "size"
  std::optional<std::string> sha256;  // the remote whole-file hash, when a string
};

struct Plan {
  std::vector<DownloadItem> to_download;
  std::vector<std::string> to_delete;
  bool one_way = false;  // the local manifest had no "files" object
};

// Compares the remote "files" with the local manifest, hashing installed files
// of paths in both. Prints the one-way line when the local manifest has no
// "files" object.
Plan compute_plan(const std::string& app_dir, const rapidjson::Value& local_manifest,
                  const rapidjson::Value& remote_files,
                  const std::vector<std::string>& ignore_patterns);

// The plan between two manifest files (a diagnostic of the diff). Throws
// Error when a file can't be read as JSON or the remote manifest has no
// "files" object.
Plan plan_between_files(const std::string& app_dir, const std::string& local_manifest_path,
                        const std::string& remote_manifest_path,
                        const std::vector<std::string>& ignore_patterns);

}  // namespace tesmor::update
