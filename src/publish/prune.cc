/*
 * Works out which published releases and delta objects in a store can be removed, then removes
 * them. plan_prune groups the store's keys into update areas and reads each area's top-level
 * manifests to find each application's version folders. It keeps the newest `keep` of them plus
 * the version the manifest itself gives. A delta object goes only when a removed release's
 * manifest names it and no kept manifest does. prune prints that plan and either lists the keys or
 * passes them to Store::remove; folder_store gives the same planning a Store over a local folder
 * tree.
 */
#include "publish/prune.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/secrets.h"
#include "core/text.h"
#include "core/version.h"

namespace tesmor::publish {

namespace {

constexpr const char* kAreaSuffix = "/media/update";

void say(const std::string& text) { print_line("[prune] " + text); }
void fail(const std::string& text) { print_failure("[prune] " + text); }

// Every string in a JSON value, names of members included.
void strings_in(const rapidjson::Value& v, std::set<std::string>& out) {
  if (v.IsString()) {
    out.emplace(v.GetString(), v.GetStringLength());
  } else if (v.IsArray()) {
    for (auto& item : v.GetArray()) strings_in(item, out);
  } else if (v.IsObject()) {
    for (auto& m : v.GetObject()) {
      out.emplace(m.name.GetString(), m.name.GetStringLength());
      strings_in(m.value, out);
    }
  }
}

struct Manifest {
  std::string app, version, os;
  std::set<std::string> names;  // every string it holds
};

// Returns nullopt for a missing, oversized, unparsable or non-object manifest, or one lacking
// app_name, version or os; callers treat that as "unknown" and remove nothing it would decide.
std::optional<Manifest> read_manifest(Store& store, const std::string& key) {
  std::optional<std::string> text = store.read(key, kJsonMaxBytes);
  if (!text) return std::nullopt;
  rapidjson::Document doc;
  try {
    parse_json(*text, doc);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!doc.IsObject()) return std::nullopt;
  Manifest m{string_member(doc, "app_name"), string_member(doc, "version"), string_member(doc, "os"), {}};
  if (m.app.empty() || m.version.empty() || m.os.empty()) return std::nullopt;
  strings_in(doc, m.names);
  return m;
}

// An area as printed: its access key redacted.
std::string shown(const std::string& area) {
  // Assumes area ends in kAreaSuffix; only the last path segment before it is redacted, e.g.
  // "s3/abc123/media/update" keeps "s3/" and the suffix.
  std::string head = area.substr(0, area.size() - std::string(kAreaSuffix).size());
  size_t slash = head.rfind('/');
  std::string key = slash == std::string::npos ? head : head.substr(slash + 1);
  return (slash == std::string::npos ? "" : head.substr(0, slash + 1)) + redact_secret(key) + kAreaSuffix;
}

bool is_manifest_name(const std::string& name) { return starts_with(name, "manifest--") && ends_with(name, ".json"); }

}  // namespace

PrunePlan plan_prune(Store& store, int keep) {
  if (keep < 1) throw Error("--keep must be at least 1");
  const std::vector<std::string> keys = store.list();
  // area -> its objects, relative to the area
  std::map<std::string, std::vector<std::string>> areas;
  for (const std::string& key : keys) {
    // An area is everything up to and including "/media/update", so keys from several servers or
    // keys sharing one store are planned separately.
    size_t at = key.find(std::string(kAreaSuffix) + "/");
    if (at == std::string::npos) continue;
    std::string area = key.substr(0, at + std::string(kAreaSuffix).size());
    areas[area].push_back(key.substr(area.size() + 1));
  }
  PrunePlan plan;
  for (auto& [area, rels] : areas) {
    std::map<std::string, std::vector<std::string>> folders;  // folder -> its objects
    std::vector<std::string> delta, current;
    // Top-level files other than manifests are ignored, neither kept nor removed.
    for (const std::string& rel : rels) {
      size_t slash = rel.find('/');
      if (slash == std::string::npos) {
        if (is_manifest_name(rel)) current.push_back(rel);
      } else if (rel.substr(0, slash) == "delta") {
        delta.push_back(rel);
      } else {
        folders[rel.substr(0, slash)].push_back(rel);
      }
    }
    std::set<std::string> kept_folders, claimed;
    for (const std::string& name : current) {
      std::optional<Manifest> m = read_manifest(store, area + "/" + name);
      if (!m) {
        plan.report.push_back(shown(area) + ": " + name + " unreadable; nothing of its application is removed");
        continue;
      }
      const std::string head = m->app + "-", tail = "-" + platform::display_label(m->os);
      std::vector<std::pair<std::string, std::string>> versions;  // (version, folder)
      // The size check demands a non-empty version between head and tail, so a folder named
      // exactly "App--Linux" is not taken as a release.
      for (auto& [folder, objects] : folders)
        if (starts_with(folder, head) && ends_with(folder, tail) && folder.size() > head.size() + tail.size())
          versions.emplace_back(folder.substr(head.size(), folder.size() - head.size() - tail.size()), folder);
      // Newest first by compare_versions, so index i counts how many newer folders precede it.
      std::sort(versions.begin(), versions.end(),
                [](const auto& a, const auto& b) { return compare_versions(a.first, b.first) > 0; });
      std::vector<std::string> kept, gone;
      for (size_t i = 0; i < versions.size(); ++i) {
        claimed.insert(versions[i].second);
        // The manifest's own version is always kept even past `keep`: with keep 1 and folders 1.1
        // and 1.0 under a manifest saying 1.0, both stay.
        if (static_cast<int>(i) < keep || versions[i].first == m->version) {
          // kept_folders spans all manifests of the area, so a folder one manifest would drop but
          // another keeps is not removed.
          kept_folders.insert(versions[i].second);
          kept.push_back(versions[i].first);
        } else {
          gone.push_back(versions[i].first);
        }
      }
      plan.report.push_back(shown(area) + ": " + m->app + " (" + m->os + ") keeps " + join(kept, ", ") +
                            (gone.empty() ? "" : "; removes " + join(gone, ", ")));
    }
    // Delta objects: removed when a removed release named them and no kept
    // one does.
    std::set<std::string> kept_names, gone_names;
    // The top-level manifests are what installations read, so every name in them protects a delta
    // object.
    for (const std::string& name : current)
      if (auto m = read_manifest(store, area + "/" + name)) kept_names.insert(m->names.begin(), m->names.end());
    for (auto& [folder, objects] : folders) {
      bool removed = claimed.count(folder) && !kept_folders.count(folder);
      for (const std::string& rel : objects) {
        if (removed) plan.remove.push_back(area + "/" + rel);
        // Only a manifest lying directly in the folder is read; deeper files and other files are
        // skipped for naming.
        if (rel.find('/', folder.size() + 1) != std::string::npos || !is_manifest_name(rel.substr(folder.size() + 1)))
          continue;
        // A folder no application claims is neither removed nor counted as kept, so its manifest
        // protects nothing.
        if (!removed && !claimed.count(folder)) continue;  // not attributed: names nothing either way
        if (auto m = read_manifest(store, area + "/" + rel))
          (removed ? gone_names : kept_names).insert(m->names.begin(), m->names.end());
      }
    }
    size_t delta_gone = 0;
    for (const std::string& rel : delta) {
      const std::string base = rel.substr(rel.rfind('/') + 1);
      // A manifest may name a delta object by its area-relative path or just by its file name, so
      // either form matches.
      auto named = [&](const std::set<std::string>& names) { return names.count(rel) || names.count(base); };
      if (named(gone_names) && !named(kept_names)) {
        plan.remove.push_back(area + "/" + rel);
        ++delta_gone;
      }
    }
    if (!delta.empty())
      plan.report.push_back(shown(area) + ": delta/ keeps " + std::to_string(delta.size() - delta_gone) + " objects; removes " +
                            std::to_string(delta_gone));
  }
  // Sorted so the dry-run listing and the removal order do not depend on the store's listing
  // order.
  std::sort(plan.remove.begin(), plan.remove.end());
  return plan;
}

bool prune(Store& store, int keep, bool dry_run) {
  PrunePlan plan;
  try {
    // Planning errors, including a bad --keep or an unlistable store, become a printed failure and
    // a false return rather than an exception.
    plan = plan_prune(store, keep);
  } catch (const std::exception& e) {
    fail(e.what());
    return false;
  }
  for (const std::string& line : plan.report) say(line);
  if (plan.remove.empty()) {
    say("nothing to remove");
    return true;
  }
  // A dry run prints every key it would remove and reports success without touching the store.
  if (dry_run) {
    for (const std::string& key : plan.remove) say("would remove " + key);
    return true;
  }
  try {
    store.remove(plan.remove);
  } catch (const std::exception& e) {
    fail(std::string("removing failed: ") + e.what());
    return false;
  }
  say("removed " + std::to_string(plan.remove.size()) + " objects");
  return true;
}

namespace {

class FolderStore : public Store {
 public:
  explicit FolderStore(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> list() override {
    std::vector<std::string> out;
    if (!is_dir(root_)) throw Error("no such folder: " + root_);
    // The extra 1 drops the separator after root_, which folder_store has already stripped of
    // trailing slashes.
    const size_t strip = root_.size() + 1;
    walk(root_, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
      for (const std::string& f : files) out.push_back(path_join(dir, f).substr(strip));
    });
    return out;
  }

  std::optional<std::string> read(const std::string& key, size_t max_bytes) override {
    const std::string path = path_join(root_, key);
    // A missing file or one over max_bytes reads as absent, matching how read_manifest treats
    // unreadable manifests.
    if (!is_file(path) || file_size(path) > max_bytes) return std::nullopt;
    return read_file(path);
  }

  void remove(const std::vector<std::string>& keys) override {
    std::set<std::string> dirs;
    for (const std::string& key : keys) {
      const std::string path = path_join(root_, key);
      // A key already gone counts as removed; any other unlink failure aborts the remaining
      // removals.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(path);
      // Records every ancestor folder of the key, so a chain like a/b/c can be emptied upward.
      for (std::string d = dir_name(key); !d.empty() && d != "."; d = dir_name(d)) dirs.insert(d);
    }
    // Folders left empty go too, deepest first.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(path_join(root_, *it).c_str());
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<Store> folder_store(const std::string& root) {
  return std::make_unique<FolderStore>(std::string(rstrip_char(root, '/')));
}

}  // namespace tesmor::publish
