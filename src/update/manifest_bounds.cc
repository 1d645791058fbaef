/*
 * Checks a server's release manifest field by field and returns the first reason it cannot be
 * used, or an empty string when it can. remote_manifest_refusal checks the top-level object, the
 * application name, the version and that the executable is listed. It then hands the "files"
 * object to files_refusal, which bounds the file count and checks each path with is_bounded_path
 * and each entry with entry_refusal. The checks run in an order where each later one relies on a
 * type an earlier one confirmed; for example, GetUint64 is only called after IsUint64.
 */
#include "update/manifest_bounds.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "update/hashing.h"
#include "update/installation.h"

namespace tesmor::update {

namespace {

// Callers confirm v.IsString() first; the stored length keeps an embedded NUL in the view rather
// than ending the text there.
std::string_view text_of(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// A name as the refusal shows it: quoted, and cut short when long.
std::string shown(std::string_view s) {
  // Only the first 80 bytes are quoted, so a refusal stays short whatever the server sends; a
  // 300-byte path shows as its quoted first 80 bytes followed by "...".
  return s.size() > 80 ? py_repr(std::string(s.substr(0, 80))) + "..." : py_repr(std::string(s));
}

// A manifest path the client can create: no empty, "." or ".." part, no
// control character, short enough for the file system.
bool is_bounded_path(std::string_view rel) {
  // is_safe_manifest_path already refuses an empty path, a leading "/", a NUL byte and any ".."
  // part.
  if (rel.size() > kMaxManifestPathBytes || !is_safe_manifest_path(rel)) return false;
  // Read as unsigned char, so bytes of 0x80 and above (UTF-8) pass and only the ASCII control
  // range and DEL are refused.
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7F) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
    // An empty part refuses "a//b" and a trailing "a/"; a "." part refuses "a/./b".
    if (part.empty() || part == "." || part.size() > kMaxPathPartBytes) return false;
    if (slash == rel.npos) return true;
    start = slash + 1;
  }
}

// Why one file entry cannot be used ("" when it can).
std::string entry_refusal(const rapidjson::Value& entry) {
  // A bare string entry is the hash alone, with no size or blocks to check.
  if (entry.IsString()) return is_hex_sha256(entry) ? "" : "hash is not a SHA-256";
  if (!entry.IsObject()) return std::string("entry of type ") + json_type_name(entry);
  const rapidjson::Value* hash = entry_sha256(entry);
  if (!hash || !is_hex_sha256(*hash)) return "hash is not a SHA-256";
  auto size_it = entry.FindMember("size");
  // A null "size" counts as no size at all.
  const bool has_size = size_it != entry.MemberEnd() && !size_it->value.IsNull();
  if (has_size && (!size_it->value.IsUint64() || size_it->value.GetUint64() > kMaxFileBytes))
    return "size out of range";
  // Only entries with a "blocks" array and a "sha256" member go on to the block checks.
  if (!is_block_entry(entry)) return "";
  uint64_t block_size = kBlockSize;
  auto bs = entry.FindMember("block_size");
  if (bs != entry.MemberEnd()) {
    if (!bs->value.IsUint64() || bs->value.GetUint64() < kMinBlockBytes ||
        bs->value.GetUint64() > kMaxBlockBytes)
      return "block_size out of range";
    block_size = bs->value.GetUint64();
  }
  // Without a size, the expected block count cannot be derived.
  if (!has_size) return "block list without a size";
  const uint64_t size = size_it->value.GetUint64();
  const rapidjson::Value& blocks = entry["blocks"];
  // This is a ceiling division: size 10000 with block_size 4096 needs (10000 + 4095) / 4096 = 3
  // blocks, and size 0 needs none. The bounds above keep the sum far below 2^64.
  if (blocks.Size() != (size + block_size - 1) / block_size)
    return "block count " + std::to_string(blocks.Size()) + " does not match size " +
           std::to_string(size);
  for (const rapidjson::Value& b : blocks.GetArray())
    if (!is_hex_sha256(b)) return "block hash is not a SHA-256";
  return "";
}

}  // namespace

bool is_sane_version(std::string_view version) {
  // A leading dot is refused, so no version can name a hidden, "." or ".." folder; "1.2" passes
  // and ".1" fails.
  if (version.empty() || version.size() > kMaxVersionBytes || version[0] == '.') return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '+' || c == '~' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_hex_sha256(const rapidjson::Value& v) {
  // This needs exactly 64 characters from 0-9a-f, so upper-case hex is refused.
  if (!v.IsString() || v.GetStringLength() != 64) return false;
  for (char c : text_of(v))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string remote_manifest_refusal(const rapidjson::Value& manifest, const std::string& app_name) {
  if (!manifest.IsObject()) return std::string("manifest of type ") + json_type_name(manifest);
  auto app = manifest.FindMember("app_name");
  if (app == manifest.MemberEnd() || !app->value.IsString())
    return "manifest names no application";
  if (text_of(app->value) != app_name)
    return "manifest is for another application: " + shown(text_of(app->value));
  auto version = manifest.FindMember("version");
  if (version == manifest.MemberEnd() || !version->value.IsString())
    return std::string("'version' field is not a str, got ") +
           (version == manifest.MemberEnd() ? "nothing" : json_type_name(version->value));
  if (!is_sane_version(text_of(version->value)))
    return "unusable version " + shown(text_of(version->value));
  const rapidjson::Value* files = object_member(manifest, "files");
  if (!files) return "remote manifest has no 'files' object";
  // Installing it would delete every installed file.
  if (files->MemberCount() == 0) return "remote manifest lists no files";
  // The executable is looked up by app_name as a top-level key of "files", which means a file
  // named exactly that at the application root.
  if (!files->HasMember(app_name.c_str()))
    return "remote manifest lacks the executable " + py_repr(app_name);
  return files_refusal(*files);
}

std::string files_refusal(const rapidjson::Value& files) {
  if (!files.IsObject()) return "remote manifest has no 'files' object";
  // The count is checked before any entry is walked, so the loop below runs at most
  // kMaxManifestFiles times.
  if (files.MemberCount() > kMaxManifestFiles)
    return "remote manifest lists " + std::to_string(files.MemberCount()) + " files, more than " +
           std::to_string(kMaxManifestFiles);
  for (auto& m : files.GetObject()) {
    std::string_view key = text_of(m.name);
    if (!is_bounded_path(key)) return "unsafe path in remote manifest: " + shown(key);
    std::string why = entry_refusal(m.value);
    if (!why.empty()) return "bad entry " + shown(key) + ": " + why;
  }
  return "";
}

}  // namespace tesmor::update
