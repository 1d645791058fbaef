// The step of a publish that makes the release cheap to update to: before
// anything is uploaded, it writes a compressed copy of every file and, for
// every file that changed since one of the last releases, a patch from that
// release's copy, into the staging folder's delta/ folder, and adds the
// "delta" member describing them to the staged manifest (which is signed
// afterwards).
//
// The earlier releases come from where installations get them: the area URL
// (<server>/<key>/media/update/). Each earlier file is fetched with a plain
// GET, checked against the SHA-256 its release's manifest gives, and kept
// in the user's cache folder by that hash; one that can't be fetched or
// doesn't verify is skipped.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "core/http.h"
#include "delta/patch.h"

namespace tesmor::publish {

// How many earlier releases patches are made from, unless builder.toml's
// build table sets patch_releases (0 turns patches off).
constexpr int kDefaultPatchReleases = 3;
// The CPU time the step spends making patches for a whole release; past it
// the files left get their compressed copies only.
constexpr double kDefaultPatchCpuSeconds = 240;
// The zstd level of compressed copies, unless builder.toml's build table
// sets compress_level. 19 makes copies about a tenth smaller at some twenty
// times the CPU time (under 1 MB/s a core), which would make the first
// publish of a large build wait minutes.
constexpr int kDefaultCompressLevel = 3;
// Files below this size get no compressed copy.
constexpr uint64_t kDefaultMinCompressBytes = 64 * 1024;
// And the most one difference search may take of it, or for large files
// one second per kDiffBytesPerCpuSecond of the two files: the suffix sort
// alone grows with them (two similar 25 MB executables take about 7 s).
constexpr double kDefaultDiffCpuSeconds = 60;
constexpr double kDiffBytesPerCpuSecond = 3 * 1048576;

// The most the cache of earlier releases' files and compressed copies may
// hold, unless builder.toml's build table sets release_cache_limit_mb.
constexpr uint64_t kDefaultReleaseCacheLimitMb = 4096;

struct PatchStep {
  std::string stage_dir;      // the staging folder (delta/ goes in here)
  std::string manifest_name;  // the staged manifest's name in stage_dir
  std::string folder;         // the staged version folder's name in stage_dir
  std::string area_url;       // where the published releases are, ending in "/"
  int releases = kDefaultPatchReleases;
  std::string cache_dir;  // "" for the user's cache folder
  // After the step, the files used least recently go until the cache holds
  // at most this, never one this publish used (0: no limit).
  uint64_t cache_limit_bytes = kDefaultReleaseCacheLimitMb << 20;
  double cpu_seconds = kDefaultPatchCpuSeconds;
  // Each difference search's own limits.
  delta::DiffBudget diff_budget{.cpu_seconds = kDefaultDiffCpuSeconds};
  // Files smaller than this stay plain: what their compressed copy saves is
  // less than its entry costs in the manifest every client reads.
  uint64_t min_compress_bytes = kDefaultMinCompressBytes;
  int compress_level = kDefaultCompressLevel;
  // Called with each delta/ object's path in stage_dir once it is written,
  // from the thread that wrote it (may be unset).
  std::function<void(const std::string&)> on_object;
  // Threads making compressed copies (0: one per core).
  unsigned threads = 0;
  // The largest window (log2) a zstd patch is made with; it bounds the
  // making side's memory as it does the applying side's.
  unsigned max_zstd_window_log = delta::kMaxZstdPatchWindowLog;
};

// The number of earlier releases from builder.toml (or the default).
int patch_releases_setting();
// The compressed copies' zstd level from builder.toml (or the default).
int compress_level_setting();

// The cache limit in bytes from builder.toml (or the default).
uint64_t release_cache_limit_setting();

// Removes the cached files (earlier releases' files and compressed copies,
// each copy with its .info) used least recently until cache_dir holds at
// most limit_bytes, never one of keep. Returns the bytes removed.
uint64_t prune_release_cache(const std::string& cache_dir, uint64_t limit_bytes,
                             const std::set<std::string>& keep);

// Runs the step, printing "[publisher]" lines. An unreachable area or a
// missing earlier release only means fewer patches.
void make_patches(const PatchStep& step, http::HttpClient& client);

}  // namespace tesmor::publish
