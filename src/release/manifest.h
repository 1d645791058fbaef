// The release manifest: a JSON description of a build output folder with a
// SHA-256 per file and, for large files, per 1 MiB block.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
// What every output folder of this app and version starts with, whatever the
// OS: app + "-" + version + "-".
std::string version_folder_prefix(const std::string& app_name, const std::string& version);

// Patterns of <dist_dir>/.gitignore, then of ./.gitignore.
std::vector<std::string> load_gitignore(const std::string& dist_dir);

// The builder's ignore test.
bool is_ignored(const std::string& rel_path, const std::vector<std::string>& patterns);

// Writes build/<folder_name>/<manifest> and its copy build/<manifest>, printing
// the two "[builder]" lines.
void generate_manifest(const std::string& app_name, const std::string& version,
                       const std::string& os_label, const std::string& arch,
                       const std::string& folder_name);

}  // namespace tesmor::release
