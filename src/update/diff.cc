#include "update/diff.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/error.h"
#include "core/fs.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/output.h"
#include "core/text.h"
#include "update/hashing.h"
#include "update/installation.h"
#include "update/manifest_bounds.h"

namespace tesmor::update {

namespace {

std::string_view key_of(const rapidjson::Value& name) {
  return {name.GetString(), name.GetStringLength()};
}

std::optional<uint64_t> positive_uint(const rapidjson::Value& v) {
  if (v.IsUint64() && v.GetUint64() > 0) return v.GetUint64();
  return std::nullopt;
}

DownloadItem whole_item(std::string_view rel, const rapidjson::Value& entry) {
  DownloadItem it;
  it.path = std::string(rel);
  const rapidjson::Value* h = entry_sha256(entry);
  if (h && h->IsString()) it.sha256 = std::string(key_of(*h));
  return it;
}

// True when the remote hash value is the digest's 64 lowercase hex digits.
bool same_hash(const Digest& local, const rapidjson::Value* remote) {
  if (!remote || !remote->IsString() || remote->GetStringLength() != 64) return false;
  char hex[64];
  to_hex(local, hex);
  return std::memcmp(hex, remote->GetString(), 64) == 0;
}

// Appends a whole-file item unless the installed file hashes to the entry's
// whole-file hash.
void compare_whole(InstalledFiles& files, std::string_view rel, const rapidjson::Value& entry,
                   std::vector<DownloadItem>& out) {
  Digest local_hash;
  if (files.whole(rel, local_hash) != InstalledFiles::Status::kHashed ||
      !same_hash(local_hash, entry_sha256(entry)))
    out.push_back(whole_item(rel, entry));
}

// Compares one path present in both manifests with the installed file and
// appends what must be fetched.
void compare_common(InstalledFiles& files, std::string_view rel, const rapidjson::Value& entry,
                    std::vector<DownloadItem>& out) {
  if (!is_block_entry(entry)) {
    compare_whole(files, rel, entry, out);
    return;
  }
  const rapidjson::Value& remote_blocks = entry["blocks"];
  auto bs = entry.FindMember("block_size");
  uint64_t block_size = kBlockSize;
  if (bs != entry.MemberEnd()) block_size = positive_uint(bs->value).value_or(0);
  std::vector<std::string> local_blocks;
  bool regular = block_size ? files.blocks(rel, block_size, local_blocks) !=
                                  InstalledFiles::Status::kNotRegular
                            : files.is_regular(rel);
  if (!regular) {
    out.push_back(whole_item(rel, entry));
    return;
  }
  auto equal_at = [&](size_t i) {
    const rapidjson::Value& r = remote_blocks[static_cast<rapidjson::SizeType>(i)];
    return r.IsString() && key_of(r) == local_blocks[i];
  };
  size_t n = remote_blocks.Size();
  if (n == local_blocks.size()) {
    bool all = true;
    for (size_t i = 0; i < n && all; ++i) all = equal_at(i);
    if (all) return;
  }
  DownloadItem it = whole_item(rel, entry);
  it.has_blocks = true;
  for (size_t i = 0; i < n; ++i)
    if (i >= local_blocks.size() || !equal_at(i)) it.blocks.push_back(i);
  it.block_size = block_size;
  auto size = entry.FindMember("size");
  if (size != entry.MemberEnd() && size->value.IsUint64()) it.size = size->value.GetUint64();
  out.push_back(std::move(it));
}

// True when both objects have the same keys in the same order, the usual
// case between two releases; the set operations are then trivial.
bool same_key_sequence(const rapidjson::Value& a, const rapidjson::Value& b) {
  if (a.MemberCount() != b.MemberCount()) return false;
  for (auto ia = a.MemberBegin(), ib = b.MemberBegin(); ia != a.MemberEnd(); ++ia, ++ib)
    if (key_of(ia->name) != key_of(ib->name)) return false;
  return true;
}

// True for local-only paths an update never removes: its own files, and
// anything in a dbs, logs or __pycache__ folder at any depth. norm is rel with
// backslashes turned into slashes.
bool is_protected_from_delete(const std::string& rel, const std::string& norm) {
  if (is_update_bookkeeping_name(base_name(rel))) return true;
  std::string slashed = "/" + norm;
  for (const char* p : {"/dbs/", "/logs/", "/__pycache__/"})
    if (slashed.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

Plan compute_plan(const std::string& app_dir, const rapidjson::Value& local_manifest,
                  const rapidjson::Value& remote_files,
                  const std::vector<std::string>& ignore_patterns) {
  Plan plan;
  const rapidjson::Value* local_files = object_member(local_manifest, "files");
  InstalledFiles files(app_dir);

  if (!local_files) {
    plan.one_way = true;
    print_line("[Update] local manifest missing 'files', falling back to one-way compare (no delete)");
    for (auto& m : remote_files.GetObject()) compare_whole(files, key_of(m.name), m.value, plan.to_download);
    return plan;
  }

  if (same_key_sequence(*local_files, remote_files)) {
    for (auto& m : remote_files.GetObject()) compare_common(files, key_of(m.name), m.value, plan.to_download);
    return plan;
  }

  std::unordered_set<std::string_view> local_keys, remote_keys;
  local_keys.reserve(local_files->MemberCount());
  remote_keys.reserve(remote_files.MemberCount());
  for (auto& m : local_files->GetObject()) local_keys.insert(key_of(m.name));
  for (auto& m : remote_files.GetObject()) remote_keys.insert(key_of(m.name));

  // Paths in both: compare the installed file with the remote entry.
  for (auto& m : remote_files.GetObject())
    if (local_keys.count(key_of(m.name))) compare_common(files, key_of(m.name), m.value, plan.to_download);
  // Remote-only paths, after all common ones.
  for (auto& m : remote_files.GetObject()) {
    std::string_view rel = key_of(m.name);
    if (!local_keys.count(rel)) plan.to_download.push_back(whole_item(rel, m.value));
  }
  // Local-only paths the new release no longer ships.
  IgnoreRules rules(ignore_patterns, IgnoreFlavor::kClient);
  for (auto& m : local_files->GetObject()) {
    std::string_view rel = key_of(m.name);
    if (remote_keys.count(rel)) continue;
    std::string r(rel);
    std::string norm = r;
    replace_all(norm, "\\", "/");
    if (is_protected_from_delete(r, norm)) continue;
    if (rules.ignored(norm)) continue;
    // A path that would leave the application folder is never deleted.
    if (!is_safe_manifest_path(r)) continue;
    if (!files.is_regular(rel)) continue;
    plan.to_delete.push_back(std::move(r));
  }
  return plan;
}

Plan plan_between_files(const std::string& app_dir, const std::string& local_manifest_path,
                        const std::string& remote_manifest_path,
                        const std::vector<std::string>& ignore_patterns) {
  JsonFile local_file(local_manifest_path), remote_file(remote_manifest_path);
  const rapidjson::Document &local = local_file.doc(), &remote = remote_file.doc();
  if (!remote.IsObject() || !remote.HasMember("files") || !remote["files"].IsObject())
    throw Error("the remote manifest has no 'files' object");
  std::string refusal = files_refusal(remote["files"]);
  if (!refusal.empty()) throw Error("the remote manifest is refused: " + refusal);
  return compute_plan(app_dir, local, remote["files"], ignore_patterns);
}

}  // namespace tesmor::update
