// Trimming an on-disk cache to a size: what goes, least recently used first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesmor {

// One entry of a cache: its name for the caller, when it was last used
// (seconds, any origin) and the bytes it holds.
struct CacheEntry {
  std::string key;
  double used = 0;
  uint64_t size = 0;
};

// The entries to remove, least recently used first, until the others hold
// at most limit bytes; never one that kept(key) names.
inline std::vector<CacheEntry> least_recently_used(std::vector<CacheEntry> entries, uint64_t limit,
                                                   const std::function<bool(const std::string&)>& kept) {
  uint64_t total = 0;
  for (const CacheEntry& e : entries) total += e.size;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.used < b.used; });
  std::vector<CacheEntry> out;
  for (CacheEntry& e : entries) {
    if (total <= limit) break;
    if (kept(e.key)) continue;
    total -= e.size;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tesmor
