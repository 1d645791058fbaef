// The release manifest: a JSON description of a build output folder with a
// SHA-256 per file and, for large files, per 1 MiB block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/sha256.h"

namespace tesmor::release {

constexpr uint64_t kBlockSize = 1048576;       // BLOCK_SIZE
constexpr uint64_t kBlockThreshold = 8388608;  // BLOCK_THRESHOLD

// "manifest--" + app + "-" + os + "-" + arch + ".json"
std::string manifest_file_name(const std::string& app_name, const std::string& os_label,
                               const std::string& arch);

// The build's output folder: app + "-" + version + "-" + the OS's display
// label ("Windows", "Linux", "macOS").
std::string version_folder_name(const std::string& app_name, const std::string& version,
                                const std::string& display);

// Patterns of <dist_dir>/.gitignore, then of ./.gitignore.
std::vector<std::string> load_gitignore(const std::string& dist_dir);

// The builder's ignore test.
bool is_ignored(const std::string& rel_path, const std::vector<std::string>& patterns);

// One file's entry: plain (whole-file hash) or block-level.
struct FileEntry {
  bool block_level = false;
  uint64_t size = 0;
  Digest whole{};
  std::vector<Digest> blocks;
};

// Hashes one file the way the manifest describes it, in one pass of
// kBlockSize pieces: the whole-file hash, and for files of at least
// kBlockThreshold bytes the block hashes too. `buffer` is reused scratch.
FileEntry hash_file_entry(const std::string& path, std::string& buffer);

struct ManifestHeader {
  std::string app_name, version, os, arch;
};

// Scans folder (top-down walk order, builder ignore rules, files named
// manifest_name skipped at any depth), hashing on `threads` threads (0: one
// per core), and returns the manifest text. Entries are in walk order whatever
// the thread count. *file_count gets the number of entries.
std::string build_manifest_text(const ManifestHeader& header, const std::string& folder,
                                const std::string& manifest_name, unsigned threads,
                                size_t* file_count);

// Writes build/<folder_name>/<manifest> and its copy build/<manifest>, printing
// the two "[builder]" lines.
void generate_manifest(const std::string& app_name, const std::string& version,
                       const std::string& os_label, const std::string& arch,
                       const std::string& folder_name);

}  // namespace tesmor::release
