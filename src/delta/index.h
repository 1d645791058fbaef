// The manifest's "delta" member: what a release offers beyond its plain
// files. A client that knows only the other members ignores it; the release
// signature covers it like the rest of the manifest.
//
//   "delta": {
//     "format": 1,
//     "releases": [{"version": "1.1", "folder": "App-1.1-Linux"}, ...],
//     "files": {
//       "<manifest path>": {
//         "compressed": {"path": "delta/<sha256>.zst", "size": N, "frames": [N, ...]},
//         "patches": [{"base": "<sha256 of the old file>",
//                      "path": "delta/<base>-<sha256>.bdiff", "size": N, "sha256": "..."}]
//       }
//     }
//   }
//
// "releases" lists the earlier releases, newest first, that patches may be
// made from at the next publish. "frames" is there for a file stored as one
// compressed frame per block. Object paths have only these forms, so they
// never leave the delta/ folder.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesmor::delta {

constexpr const char* kIndexKey = "delta";
constexpr const char* kObjectFolder = "delta";

// Limits of the parser; larger values are refused.
constexpr size_t kMaxReleases = 32;
constexpr size_t kMaxPatchesPerFile = 8;
constexpr uint64_t kMaxObjectSize = uint64_t{1} << 40;
constexpr size_t kMaxFrames = 1u << 20;

struct CompressedRef {
  std::string path;
  uint64_t size = 0;
  std::vector<uint64_t> frames;
};

struct PatchRef {
  std::string base;  // hex SHA-256 of the file the patch applies to
  std::string path;
  uint64_t size = 0;
  std::string sha256;  // of the patch object
};

struct FileDelta {
  std::optional<CompressedRef> compressed;
  std::vector<PatchRef> patches;
};

struct ReleaseRef {
  std::string version, folder;
};

struct Index {
  std::vector<ReleaseRef> releases;
  std::map<std::string, FileDelta> files;
};

// The object names.
std::string compressed_object_path(const std::string& sha256);
std::string patch_object_path(const std::string& base, const std::string& result, const char* extension);
// True for a path of one of the forms above (a name under delta/ only).
bool is_object_path(std::string_view path);
bool is_hex_sha256(std::string_view s);

// The index of a parsed manifest. Entries that break a rule are dropped one
// by one (a client then takes the plain way for that file); a member that is
// not there gives an empty index.
Index parse_index(const rapidjson::Value& manifest);

// The manifest text with the index added as its last member (replacing one
// that was there), in the manifest's own pretty form.
std::string with_index(const std::string& manifest_text, const Index& index);

}  // namespace tesmor::delta
