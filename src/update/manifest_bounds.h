// What the update client accepts from a server's release manifest: every
// field it reads is checked against sane bounds before anything is planned,
// so a hostile or broken server can make a start skip the update but can
// never make the planner allocate, loop or index without limit.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tesmor::update {

constexpr size_t kMaxManifestFiles = 200000;
constexpr size_t kMaxManifestPathBytes = 4096;
constexpr size_t kMaxPathPartBytes = 255;
constexpr size_t kMaxVersionBytes = 64;
constexpr uint64_t kMaxFileBytes = uint64_t{1} << 40;  // 1 TiB
constexpr uint64_t kMinBlockBytes = 4096;
constexpr uint64_t kMaxBlockBytes = uint64_t{64} << 20;

// True for a version the client can name folders and URLs after: 1 to 64
// of [A-Za-z0-9._+~-], not starting with a dot.
bool is_sane_version(std::string_view version);

// True for a lower-case hex SHA-256 held in a JSON string.
bool is_hex_sha256(const rapidjson::Value& v);

// Why the remote manifest cannot be used for app_name's update ("" when it
// can): another application's, a version that is not a sane text, no files
// or too many, no executable, a path that would leave the application
// folder or is too long, or a file entry whose hash, size, block size or
// block list is missing or out of range.
std::string remote_manifest_refusal(const rapidjson::Value& manifest, const std::string& app_name);

// The part of that about the "files" object alone: its size, its paths and
// its entries.
std::string files_refusal(const rapidjson::Value& files);

}  // namespace tesmor::update
