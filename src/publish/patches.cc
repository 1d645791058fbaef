/*
 * Adds the delta index to a staged release manifest: compressed copies of its files, and patches
 * from earlier releases' copies. make_patches reads the staged manifest and fetches the published
 * one to learn which releases came before. It reuses the compressed copies and patches the
 * published index already names, and makes the rest: compressed copies through compress_all on
 * several threads, patches through best_patch one file at a time under a CPU budget. The index is
 * then written back into the manifest and its version-folder copy. A local cache of base files and
 * compressed copies, pruned by least recent use, spares downloads and compression when a publish
 * runs again.
 */
#include "publish/patches.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <optional>
#include <map>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/lru.h"
#include "core/output.h"
#include "core/parallel.h"
#include "core/sha256.h"
#include "core/text.h"
#include "delta/compress.h"
#include "delta/index.h"
#include "delta/patch.h"
#include "delta/zstd_io.h"
#include "release/config.h"
#include "release/manifest.h"

namespace tesmor::publish {

// Compressed copies are framed on the same block size and threshold the manifest uses for its
// blocks.
static_assert(delta::kFrameBlock == release::kBlockSize && delta::kFramedThreshold == release::kBlockThreshold,
              "compressed frames follow the manifest's blocks");

namespace {

void say(const std::string& text) { print_line("[publisher] " + text); }

// Largest earlier file fetched as a patch base.
constexpr uint64_t kMaxBaseBytes = uint64_t{4} << 30;
// How much of a file shows whether compressing it pays.
constexpr uint64_t kSampleBytes = 1048576;

double thread_cpu_seconds() {
  timespec ts{};
  // CPU time of the calling thread only, so the patch budget counts the work of the thread running
  // make_patches.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string default_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // $XDG_CACHE_HOME/tesmor/release-files, else $HOME/.cache/tesmor/release-files, else
  // ./.cache/tesmor/release-files when HOME is unset or empty.
  if (xdg && *xdg) return path_join(path_join(xdg, "tesmor"), "release-files");
  const char* home = std::getenv("HOME");
  return path_join(path_join(path_join(home && *home ? home : ".", ".cache"), "tesmor"), "release-files");
}

// The path -> SHA-256 map of a manifest's "files".
std::map<std::string, std::string> file_hashes(const rapidjson::Value& manifest) {
  std::map<std::string, std::string> out;
  const rapidjson::Value* files = object_member(manifest, "files");
  if (!files) return out;
  for (const auto& m : files->GetObject()) {
    const rapidjson::Value* h = nullptr;
    // An entry is either a bare hash string or an object with a sha256 member. Entries whose value
    // is not a 64-character hex hash, as is_hex_sha256 judges, are left out.
    if (m.value.IsString()) h = &m.value;
    else if (m.value.IsObject() && m.value.HasMember("sha256")) h = &m.value["sha256"];
    if (h && h->IsString() && delta::is_hex_sha256({h->GetString(), h->GetStringLength()}))
      out[{m.name.GetString(), m.name.GetStringLength()}] = {h->GetString(), h->GetStringLength()};
  }
  return out;
}

// A GET of at most max_bytes into dest; false on any failure.
bool fetch(http::HttpClient& client, const std::string& url, const std::string& dest, uint64_t max_bytes) {
  try {
    http::Request req;
    req.url = url;
    req.connect_timeout = 30;
    req.read_timeout = 60;
    File out = File::open_write(dest);
    uint64_t got = 0;
    http::Response r = client.perform(req, [&](const char* data, size_t len) {
      got += len;
      // Throwing from the write callback ends the transfer; the catch below turns it into false.
      if (got > max_bytes) throw Error("too large");
      out.write_all(data, len);
    });
    out.close();
    // Any status other than 200 counts as a failure, even when a body was written.
    return r.status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// The manifest at url, or nothing.
bool fetch_manifest(http::HttpClient& client, const std::string& url, const std::string& scratch,
                    rapidjson::Document& doc) {
  std::string tmp = path_join(scratch, "manifest.tmp");
  // Capped at kJsonMaxBytes. Every call reuses the same scratch file, which is read before the
  // next fetch overwrites it.
  if (!fetch(client, url, tmp, kJsonMaxBytes)) return false;
  try {
    parse_json(read_text_file(tmp), doc);
    return doc.IsObject();
  } catch (const Error&) {
    return false;
  }
}

// True for files the suffix-sort differ suits: executables and libraries.
bool is_code(const std::string& path, std::string_view head) {
  // Recognised by four leading byte signatures, two of them the ELF and MZ headers, or by a
  // library or executable suffix.
  if (head.starts_with("\x7f" "ELF") || head.starts_with("MZ") || head.starts_with("\xcf\xfa\xed\xfe") ||
      head.starts_with("\xca\xfe\xba\xbe"))
    return true;
  for (const char* ext : {".so", ".dll", ".pyd", ".dylib", ".exe"})
    if (ends_with(path, ext) || path.find(std::string(ext) + ".") != std::string::npos) return true;
  return false;
}


// The smaller of the patches that suit the file, or none. A difference
// search over its budget gives way to zstd's patch mode where that is cheap
// (its window within bounds), else to the compressed copy.
std::optional<std::string> best_patch(const std::string& path, std::string_view old_data, std::string_view new_data,
                                       const delta::DiffBudget& budget, unsigned max_zstd_window_log) {
  // Tries the difference search for code, for files under 16 MiB, and whenever zstd's window would
  // be too large. zstd's patch mode is tried when its window fits and the file is not code, or is
  // small, or the difference search gave up. A 100 MiB data file thus gets only zstd, and a 100
  // MiB library only the difference search unless it runs over budget. None comes back when the
  // search gives up and zstd does not fit.
  bool code = is_code(path, new_data.substr(0, 4));
  bool zstd_fits = delta::zstd_patch_window_log(old_data.size(), new_data.size()) <= max_zstd_window_log;
  bool try_both = new_data.size() < (uint64_t{16} << 20);
  std::optional<std::string> best;
  auto consider = [&](std::string patch) {
    if (!best || patch.size() < best->size()) best = std::move(patch);
  };
  bool diff_gave_up = false;
  if (code || try_both || !zstd_fits) {
    try {
      consider(delta::make_diff_patch(old_data, new_data, budget));
    } catch (const delta::BudgetExceeded& e) {
      diff_gave_up = true;
      say(path + ": " + e.what() + (zstd_fits ? ", trying zstd's patch mode" : ", the compressed copy serves"));
    }
  }
  if (zstd_fits && (!code || try_both || diff_gave_up))
    consider(delta::make_zstd_patch(old_data, new_data, 0, max_zstd_window_log));
  return best;
}

struct CompressJob {
  std::string sha256, src;
  uint64_t size = 0;
  std::optional<delta::CompressedRef> made;  // none: the file stays plain
};

struct CompressTally {
  size_t made = 0, cached = 0, poor = 0;
};

// Whether zstd's fastest level takes at least a twentieth off the file's
// first MiB: a file that doesn't shrink there (packed, compressed, random
// data) is not worth the slow levels a compressed copy is made with.
bool worth_compressing(const std::string& src, uint64_t size) {
  std::string sample(static_cast<size_t>(std::min<uint64_t>(size, kSampleBytes)), '\0');
  File f = File::open_read(src);
  size_t got = 0;
  while (got < sample.size()) {
    size_t n = f.read_at(got, sample.data() + got, sample.size() - got);
    if (n == 0) break;
    got += n;
  }
  sample.resize(got);
  // Worth it when the level-1 result is at most 19/20 of the sample; for a full 1 MiB sample, that
  // means at most 996147 bytes.
  return delta::zstd_compress(sample, 1).size() * 20 <= sample.size() * 19;
}

// Marks a cached file as just used: the cache limit goes by modification
// times. A file another publish removed meanwhile is no matter.
void mark_used(const std::string& path) { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

bool is_hash_name(const std::string& name) {
  // Exactly 64 lower-case hex digits, the form the cache uses for file names.
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The cache keeps each compressed copy as <sha256>.zst beside <sha256>.info
// (its level, size and frame sizes), so that a publish run again after a
// failure or an interruption does not make them anew. A copy made at a lower
// level than asked for is made again.
std::optional<delta::CompressedRef> cached_copy(const std::string& cache, const std::string& sha, int level) {
  const std::string zst = path_join(cache, sha + ".zst"), info = path_join(cache, sha + ".info");
  if (!is_file(zst) || !is_file(info)) return std::nullopt;
  try {
    // The .info text reads "<level> <size> <frame> <frame> ...": e.g. "19 5000 3000 2000" is a
    // 5000-byte copy at level 19 in two frames.
    std::vector<std::string> words = split(strip(read_text_file(info)), ' ');
    if (words.size() < 2 || words.size() > delta::kMaxFrames + 2 || std::stoi(words[0]) < level)
      return std::nullopt;
    delta::CompressedRef ref{delta::compressed_object_path(sha), std::stoull(words[1]), {}};
    uint64_t sum = 0;
    for (size_t i = 2; i < words.size(); ++i) sum += ref.frames.emplace_back(std::stoull(words[i]));
    // The copy is refused when its size on disk differs from the recorded size, or when the frame
    // sizes do not add up to it. A copy with no frames listed passes on the size check alone.
    if (file_size(zst) != ref.size || (!ref.frames.empty() && sum != ref.size)) return std::nullopt;
    return ref;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void keep_in_cache(const std::string& cache, const std::string& sha, const std::string& tmp, int level,
                   const delta::CompressedRef& ref) {
  std::string info = std::to_string(level) + " " + std::to_string(ref.size);
  for (uint64_t f : ref.frames) info.append(1, ' ').append(std::to_string(f));
  // The .info is written before the .zst is moved in, so a .zst appears in the cache only once its
  // .info is in place.
  write_file_atomic(path_join(cache, sha + ".info"), info + "\n");
  // tmp sits in the cache directory itself, so the move is a rename on the same file system.
  move_path(tmp, path_join(cache, sha + ".zst"));
}

// The cached copy as a staged object: a hard link where the file system
// allows one, else a copy.
void stage_copy(const std::string& cached, const std::string& dst) {
  ::unlink(dst.c_str());
  // dst is removed first because link fails when the target exists.
  if (::link(cached.c_str(), dst.c_str()) != 0) copy_file_contents(cached, dst);
}

// Makes the compressed copies of jobs at zstd's `level` on `threads` threads (0: one per
// core), largest files first, each kept in the cache and staged under
// delta/. The first failure stops the rest and is rethrown.
CompressTally compress_all(std::vector<CompressJob>& jobs, const std::string& stage_dir, const std::string& cache,
                           int level, unsigned threads, const std::function<void(const std::string&)>& on_object) {
  CompressTally tally;
  if (jobs.empty()) return tally;
  make_dirs(cache);
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Largest first, so the longest jobs start early instead of running alone at the end.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return jobs[a].size > jobs[b].size; });
  std::atomic<size_t> made{0}, cached{0}, poor{0};
  // parallel_for takes a factory that returns the per-index function. Shared state is limited to
  // the atomic counters and each job's own slot in jobs.
  parallel_for(threads, order.size(), [&]() -> std::function<void(size_t)> {
    return [&](size_t k) {
      CompressJob& j = jobs[order[k]];
      const std::string dst = path_join(stage_dir, delta::compressed_object_path(j.sha256));
      // A cached copy at this level or higher is staged without compressing again, and both of its
      // files are touched so the cache pruning sees them as fresh.
      if (std::optional<delta::CompressedRef> ref = cached_copy(cache, j.sha256, level)) {
        mark_used(path_join(cache, j.sha256 + ".zst"));
        mark_used(path_join(cache, j.sha256 + ".info"));
        stage_copy(path_join(cache, j.sha256 + ".zst"), dst);
        j.made = std::move(ref);
        ++cached;
        if (on_object) on_object(j.made->path);
        return;
      }
      if (!worth_compressing(j.src, j.size)) {
        ++poor;
        return;
      }
      const std::string tmp =
          path_join(cache, j.sha256 + ".zst." + std::to_string(::getpid()) + "-" + std::to_string(k));
      delta::CompressedInfo info;
      try {
        info = delta::compress_file(j.src, tmp, level);
      } catch (...) {
        ::unlink(tmp.c_str());
        throw;
      }
      // A copy no smaller than the file is thrown away, and the file stays plain.
      if (info.size >= j.size) {
        ::unlink(tmp.c_str());
        ++poor;
        return;
      }
      ++made;
      delta::CompressedRef ref{delta::compressed_object_path(j.sha256), info.size, info.frames};
      keep_in_cache(cache, j.sha256, tmp, level, ref);
      stage_copy(path_join(cache, j.sha256 + ".zst"), dst);
      j.made = std::move(ref);
      if (on_object) on_object(j.made->path);
    };
  });
  tally.made = made, tally.cached = cached, tally.poor = poor;
  return tally;
}

}  // namespace

int compress_level_setting() {
  std::optional<toml::table> build = release::load_build_table();
  const toml::node* n = build ? build->get("compress_level") : nullptr;
  if (!n) return kDefaultCompressLevel;
  auto v = n->value<int64_t>();
  // Values 1 to 19 only; a value that is not an integer is rejected with the same message.
  if (!v || *v < 1 || *v > 19) throw Error("builder.toml: compress_level must be a whole number from 1 to 19");
  return static_cast<int>(*v);
}

uint64_t release_cache_limit_setting() {
  std::optional<toml::table> build = release::load_build_table();
  const toml::node* n = build ? build->get("release_cache_limit_mb") : nullptr;
  if (!n) return kDefaultReleaseCacheLimitMb << 20;
  auto v = n->value<int64_t>();
  // At most 2^30 MB. Shifting by 20 turns MB into bytes, so 2048 gives 2 GiB.
  if (!v || *v < 1 || *v > (int64_t{1} << 30))
    throw Error("builder.toml: release_cache_limit_mb must be a whole number of MB, 1 or more");
  return static_cast<uint64_t>(*v) << 20;
}

uint64_t prune_release_cache(const std::string& cache_dir, uint64_t limit_bytes,
                             const std::set<std::string>& keep) {
  if (!is_dir(cache_dir)) return 0;
  // A base file is an entry of its own; a compressed copy and its .info are
  // one entry, used when either was.
  std::map<std::string, std::vector<std::string>> files;
  std::map<std::string, CacheEntry> entries;
  auto add = [&](const std::string& key, const std::string& path) {
    struct stat st;
    // lstat with S_ISREG skips symlinks, directories and anything else that is not a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    CacheEntry& e = entries[key];
    e.key = key;
    e.size += static_cast<uint64_t>(st.st_size);
    // An entry counts as used at the newest modification time of its files, so touching either the
    // .zst or the .info keeps the pair.
    e.used = std::max(e.used, static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    files[key].push_back(path);
  };
  for (const std::string& name : list_dir(cache_dir))
    if (is_hash_name(name)) add(name, path_join(cache_dir, name));
  const std::string compressed = path_join(cache_dir, "compressed");
  if (is_dir(compressed))
    for (const std::string& name : list_dir(compressed)) {
      size_t dot = name.find('.');
      std::string ext = dot == std::string::npos ? "" : name.substr(dot);
      // Only <hash>.zst and <hash>.info count; temporary names such as <hash>.zst.<pid>-<k> have
      // other extensions after the first dot and are left alone.
      if (is_hash_name(name.substr(0, dot)) && (ext == ".zst" || ext == ".info"))
        add("compressed/" + name.substr(0, dot), path_join(compressed, name));
    }
  std::vector<CacheEntry> all;
  for (auto& [key, e] : entries) all.push_back(std::move(e));
  auto kept = [&](const std::string& key) {
    const std::vector<std::string>& paths = files[key];
    // An entry is protected when any of its files is in keep, which holds full paths built the
    // same way as those passed to add.
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return keep.count(p) > 0; });
  };
  uint64_t removed = 0;
  // Every entry least_recently_used returns is deleted file by file, and its size is added to the
  // count of bytes removed.
  for (const CacheEntry& e : least_recently_used(std::move(all), limit_bytes, kept)) {
    for (const std::string& path : files[e.key]) ::unlink(path.c_str());
    removed += e.size;
  }
  return removed;
}

int patch_releases_setting() {
  std::optional<toml::table> build = release::load_build_table();
  if (!build) return kDefaultPatchReleases;
  const toml::node* n = build->get("patch_releases");
  if (!n) return kDefaultPatchReleases;
  auto v = n->value<int64_t>();
  // 0 to delta::kMaxReleases; 0 turns patch making off, because the published manifest is then
  // never fetched.
  if (!v || *v < 0 || *v > static_cast<int64_t>(delta::kMaxReleases))
    throw Error("builder.toml: patch_releases must be a whole number from 0 to " +
                std::to_string(delta::kMaxReleases));
  return static_cast<int>(*v);
}

void make_patches(const PatchStep& step, http::HttpClient& client) {
  const std::string manifest_path = path_join(step.stage_dir, step.manifest_name);
  const std::string folder_path = path_join(step.stage_dir, step.folder);
  const std::string objects = path_join(step.stage_dir, delta::kObjectFolder);
  make_dirs(objects);
  const std::string cache = step.cache_dir.empty() ? default_cache_dir() : step.cache_dir;
  make_dirs(cache);
  const std::string scratch = make_temp_dir("tesmor-patches-");
  // Removes the scratch directory on every exit, including when an Error is thrown.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { remove_tree_noexcept(dir); }
  } cleanup{scratch};

  rapidjson::Document manifest;
  parse_json(read_text_file(manifest_path), manifest);
  const std::string version = string_member(manifest, "version");
  const std::map<std::string, std::string> files = file_hashes(manifest);

  // The releases before this one, newest first: the one published now and
  // those its manifest lists.
  delta::Index published;
  std::vector<delta::ReleaseRef> history;
  rapidjson::Document current;
  // Fetched from the area's top level: the manifest of the release being replaced, whose index
  // names the releases before it.
  if (step.releases > 0 && fetch_manifest(client, step.area_url + step.manifest_name, scratch, current)) {
    published = delta::parse_index(current);
    std::string v = string_member(current, "version");
    const std::string prefix = release::version_folder_prefix(string_member(manifest, "app_name"), version);
    // The part of this version's folder name after its prefix, reused to build the previous
    // version's folder name.
    std::string display = step.folder.substr(std::min(step.folder.size(), prefix.size()));
    if (!v.empty() && v != version)
      history.push_back({v, release::version_folder_name(string_member(manifest, "app_name"), v, display)});
    // History holds the published version first, then the ones its index lists, skipping this
    // version and duplicates, until step.releases are collected.
    for (const delta::ReleaseRef& r : published.releases)
      if (r.version != version && history.size() < static_cast<size_t>(step.releases) &&
          std::none_of(history.begin(), history.end(), [&](const auto& h) { return h.version == r.version; }))
        history.push_back(r);
  }
  if (history.size() > static_cast<size_t>(step.releases)) history.resize(step.releases);

  delta::Index index;
  index.releases = history;

  // Compressed copies: reused from the published index when the same file
  // was already there, else made (or taken from the local cache) for the
  // files where one pays.
  std::map<std::string, delta::CompressedRef> by_hash;
  for (const auto& [path, fd] : published.files)
    if (fd.compressed) by_hash.emplace(fd.compressed->path.substr(std::strlen(delta::kObjectFolder) + 1, 64),
                                       *fd.compressed);
  uint64_t plain_total = 0, compressed_total = 0;
  std::vector<CompressJob> jobs;
  std::set<std::string> queued;
  size_t small = 0;
  for (const auto& [path, sha] : files) {
    std::string src = path_join(folder_path, path);
    uint64_t size = file_size(src);
    plain_total += size;
    // A hash already compressed, or already queued under another path, adds no job; identical
    // files share one copy.
    if (by_hash.count(sha) || queued.count(sha)) continue;
    if (size < step.min_compress_bytes) {
      ++small;
      continue;
    }
    queued.insert(sha);
    jobs.push_back({sha, src, size});
  }
  CompressTally tally = compress_all(jobs, step.stage_dir, path_join(cache, "compressed"), step.compress_level,
                                     step.threads, step.on_object);
  // The .zst and .info names of every job are listed, including the ones left plain.
  std::set<std::string> used;  // what the cache limit never removes during this publish
  for (const CompressJob& j : jobs) {
    if (j.made) by_hash.emplace(j.sha256, *j.made);
    used.insert(path_join(path_join(cache, "compressed"), j.sha256 + ".zst"));
    used.insert(path_join(path_join(cache, "compressed"), j.sha256 + ".info"));
  }
  for (const auto& [path, sha] : files) {
    auto known = by_hash.find(sha);
    if (known == by_hash.end()) continue;
    // Every path whose content has a copy gets it, whether the copy was made now, taken from the
    // cache or reused from the published index.
    index.files[path].compressed = known->second;
    compressed_total += known->second.size;
  }
  say("compressed " + std::to_string(tally.made) + " files: " + std::to_string(plain_total) + " -> " +
      std::to_string(compressed_total) + " bytes" +
      (tally.cached ? ", " + std::to_string(tally.cached) + " more from the cache" : "") +
      (tally.poor ? ", " + std::to_string(tally.poor) + " that do not shrink left plain" : "") +
      (small ? ", " + std::to_string(small) + " under " + std::to_string(step.min_compress_bytes) +
                   " bytes left plain"
             : ""));

  // Patches from each earlier release's copy of every changed file.
  size_t patches = 0, skipped = 0, unpatched = 0;
  const double cpu_start = thread_cpu_seconds();
  bool out_of_time = false;
  for (const delta::ReleaseRef& r : history) {
    rapidjson::Document old_manifest;
    const std::string folder_url = step.area_url + r.folder + "/";
    if (!fetch_manifest(client, folder_url + step.manifest_name, scratch, old_manifest) ||
        string_member(old_manifest, "version") != r.version) {
      say("release " + r.version + " not found at the server, no patches from it");
      continue;
    }
    for (const auto& [path, base] : file_hashes(old_manifest)) {
      auto now = files.find(path);
      // Only files that exist in both releases and changed get a patch; removed, new and unchanged
      // files get none.
      if (now == files.end() || now->second == base) continue;
      delta::FileDelta& fd = index.files[path];
      // Two history releases with the same base content need only one patch.
      if (std::any_of(fd.patches.begin(), fd.patches.end(), [&](const auto& p) { return p.base == base; })) continue;
      // Made at an earlier publish: the same object serves again.
      std::optional<delta::PatchRef> reuse;
      auto pub = published.files.find(path);
      if (pub != published.files.end())
        for (const delta::PatchRef& p : pub->second.patches)
          if (p.base == base && p.path.find(now->second) != std::string::npos) reuse = p;
      if (!reuse) {
        std::string cached = path_join(cache, base);
        used.insert(cached);
        mark_used(cached);
        // The cached base is checked against its hash on each use; a missing or damaged one is
        // downloaded again through scratch and replaces it.
        if (!is_file(cached) || sha256_file_hex(cached) != base) {
          std::string tmp = path_join(scratch, "base.tmp");
          if (!fetch(client, folder_url + path, tmp, kMaxBaseBytes) || sha256_file_hex(tmp) != base) {
            ++skipped;
            continue;
          }
          move_path(tmp, cached);
        }
        // Time left in the step's overall budget. Once it is spent, each file still to patch is
        // counted as unpatched, and the message is printed once.
        double left = step.cpu_seconds - (thread_cpu_seconds() - cpu_start);
        if (left <= 0) {
          if (!out_of_time)
            say("patch making over its " + std::to_string(static_cast<int>(step.cpu_seconds)) +
                " s CPU budget, the files left get their compressed copies");
          out_of_time = true;
          ++unpatched;
          continue;
        }
        delta::MappedFile old_data(cached), new_data(path_join(folder_path, path));
        delta::DiffBudget budget = step.diff_budget;
        // The per-file budget grows to at least the time the file sizes need at
        // kDiffBytesPerCpuSecond, and is then capped at the time left. A budget of 0 means the
        // file may use all of it.
        if (budget.cpu_seconds > 0)  // the suffix sort alone grows with the files
          budget.cpu_seconds = std::max(budget.cpu_seconds,
                                        static_cast<double>(old_data.size() + new_data.size()) / kDiffBytesPerCpuSecond);
        budget.cpu_seconds = budget.cpu_seconds > 0 ? std::min(budget.cpu_seconds, left) : left;
        std::optional<std::string> made_patch = best_patch(path, old_data.data(), new_data.data(), budget, step.max_zstd_window_log);
        if (!made_patch) {
          ++unpatched;
          continue;
        }
        const std::string& m = *made_patch;
        std::string object = delta::patch_object_path(base, now->second, delta::patch_extension(delta::patch_kind(m)));
        reuse = delta::PatchRef{base, object, m.size(), sha256_hex(m)};
        // A patch must be smaller than what a client would otherwise fetch, the compressed copy or
        // else the plain file. Otherwise it is dropped without being counted.
        uint64_t beat = fd.compressed ? fd.compressed->size : new_data.size();
        if (m.size() >= beat) continue;
        write_file(path_join(step.stage_dir, object), m);
        if (step.on_object) step.on_object(object);
      }
      fd.patches.push_back(*reuse);
      ++patches;
    }
  }
  if (!history.empty())
    say("patches: " + std::to_string(patches) + " from " + std::to_string(history.size()) +
        " earlier releases" + (skipped ? ", " + std::to_string(skipped) + " earlier files not fetched" : "") +
        (unpatched ? ", " + std::to_string(unpatched) + " over budget" : ""));
  // The rewritten manifest replaces the staged one atomically.
  const std::string text = delta::with_index(read_text_file(manifest_path), index);
  write_file_atomic(manifest_path, text);
  // The version folder's copy stays the same bytes as the manifest its
  // signatures are made for (a rollback signs that copy anew).
  const std::string copy = path_join(folder_path, step.manifest_name);
  if (is_file(copy)) write_file_atomic(copy, text);
  if (step.cache_limit_bytes) {
    try {
      // Files used in this run are protected. A pruning failure is only reported, because the
      // release is already complete.
      if (uint64_t removed = prune_release_cache(cache, step.cache_limit_bytes, used))
        say("cache " + cache + ": removed " + std::to_string(removed >> 20) + " MB used least recently, to stay under " +
            std::to_string(step.cache_limit_bytes >> 20) + " MB (builder.toml's release_cache_limit_mb)");
    } catch (const std::exception& e) {
      say("cache " + cache + " not trimmed: " + e.what());
    }
  }
}

}  // namespace tesmor::publish
