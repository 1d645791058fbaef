// Retention: old version folders, and the delta objects only they named, go
// from a release store; what a current manifest or a kept release needs
// stays, and so does whatever cannot be attributed to a release.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tesmor::publish {

// A store of update areas (<key>/media/update/...) as prune sees it: keys
// are '/'-separated and relative to the store's root.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<std::string> list() = 0;
  // The object's bytes (at most max_bytes), nothing when absent.
  virtual std::optional<std::string> read(const std::string& key, size_t max_bytes) = 0;
  virtual void remove(const std::vector<std::string>& keys) = 0;
};

// The reference server's root folder.
std::unique_ptr<Store> folder_store(const std::string& root);

struct PrunePlan {
  std::vector<std::string> remove;  // keys, sorted
  std::vector<std::string> report;  // one line per area and release
};

// What keeping the newest `keep` versions of each published application
// (and always the current one) removes.
PrunePlan plan_prune(Store& store, int keep);

// Prints the plan and carries it out (unless dry_run); false after printing
// why not.
bool prune(Store& store, int keep, bool dry_run);

}  // namespace tesmor::publish
