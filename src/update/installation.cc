/*
 * Reads what the update client needs from the application folder: the build.json settings, the
 * .gitignore rules, the installed files with their hashes, and which manifest paths may be joined.
 * load_build_info parses build.json once through community_key_value, which parses into the
 * caller's doc, and load_community_key reads one field of its result. scan_local_files skips the
 * update's own files before applying the ignore rules.
 */
#include "update/installation.h"

#include "core/error.h"
#include "core/fs.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/server_url.h"
#include "core/sha256.h"
#include "core/text.h"

namespace tesmor::update {

// The result points into doc, so doc must outlive it. A missing file, a read error or a parse
// error all give nullptr.
const rapidjson::Value* community_key_value(const std::string& app_dir, rapidjson::Document& doc) {
  std::string path = path_join(app_dir, "build.json");
  try {
    if (!path_exists(path)) return nullptr;
    parse_json(read_text_file(path), doc);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!doc.IsObject()) return nullptr;
  auto it = doc.FindMember("COMMUNITY_KEY");
  return it == doc.MemberEnd() ? nullptr : &it->value;
}

BuildInfo load_build_info(const std::string& app_dir) {
  BuildInfo info;
  rapidjson::Document doc;
  const rapidjson::Value* key = community_key_value(app_dir, doc);
  if (key && key->IsString()) info.community_key.emplace(key->GetString(), key->GetStringLength());
  // Also reached when build.json is missing or unreadable, because doc then was never parsed into
  // an object.
  if (!doc.IsObject()) return info;
  auto keys = doc.FindMember("PUBLIC_KEYS");
  if (keys != doc.MemberEnd()) {
    info.public_keys.emplace();
    // A member that is not an array becomes one empty entry, and each item that is not a string
    // becomes an empty string. So "PUBLIC_KEYS": 5 gives {""}, never an empty list.
    if (!keys->value.IsArray()) info.public_keys->push_back("");
    else
      for (const rapidjson::Value& k : keys->value.GetArray())
        info.public_keys->push_back(k.IsString() ? std::string(k.GetString(), k.GetStringLength()) : "");
  }
  auto url = doc.FindMember("SERVER_URL");
  if (url != doc.MemberEnd() && url->value.IsString())
    info.server_url = normalized_server_url({url->value.GetString(), url->value.GetStringLength()});
  return info;
}

std::optional<std::string> load_community_key(const std::string& app_dir) {
  return load_build_info(app_dir).community_key;
}

std::vector<std::string> read_gitignore(const std::string& app_dir) {
  std::vector<std::string> out;
  read_ignore_file(path_join(app_dir, ".gitignore"), out);
  return out;
}

bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns) {
  return tesmor::is_ignored(rel_path, patterns, IgnoreFlavor::kClient);
}

bool is_update_bookkeeping_name(std::string_view name) {
  if (name == "manifest.json" || name == "update.bat" || name == "update.sh") return true;
  if (name == ".tesmor-trust.json") return true;  // what the installation trusts (update/trust.h)
  return starts_with(name, "manifest-") && ends_with(name, ".json");
}

std::vector<std::pair<std::string, std::string>> scan_local_files(
    const std::string& app_dir, const std::vector<std::string>& ignore_patterns) {
  IgnoreRules rules(ignore_patterns, IgnoreFlavor::kClient);
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix = app_dir;
  // The trailing slash lets substr strip the root exactly. With app_dir "/a", the walked dir
  // "/a/b" gives rel_dir "b/", and "/a" itself gives "".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  walk(app_dir, [&](const std::string& dir, std::vector<std::string>&,
                    std::vector<std::string>& files) {
    std::string rel_dir = dir.size() > prefix.size() ? dir.substr(prefix.size()) + "/" : "";
    for (const std::string& name : files) {
      // Matched by bare name at any depth, so a nested manifest.json is skipped too.
      if (is_update_bookkeeping_name(name)) continue;
      std::string rel = rel_dir + name;
      if (rules.ignored(rel)) continue;
      out.emplace_back(rel, sha256_file_hex(path_join(dir, name)));
    }
  });
  return out;
}

bool is_safe_manifest_path(std::string_view rel) {
  // Only ".." components are refused in the loop. "a/../b" fails, while "a/./b" and "a//b" pass.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace tesmor::update
