#include "release/manifest.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <exception>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "core/sha256.h"
#include "core/ignore.h"
#include "core/output.h"
#include "core/utf8.h"

namespace tesmor::release {

std::string manifest_file_name(const std::string& app_name, const std::string& os_label,
                               const std::string& arch) {
  return "manifest--" + app_name + "-" + os_label + "-" + arch + ".json";
}

std::string version_folder_name(const std::string& app_name, const std::string& version,
                                const std::string& display) {
  return version_folder_prefix(app_name, version) + display;
}

std::string version_folder_prefix(const std::string& app_name, const std::string& version) {
  return app_name + "-" + version + "-";
}

std::vector<std::string> load_gitignore(const std::string& dist_dir) {
  std::vector<std::string> patterns;
  read_ignore_file(path_join(dist_dir, ".gitignore"), patterns);
  read_ignore_file(".gitignore", patterns);
  return patterns;
}

bool is_ignored(const std::string& rel_path, const std::vector<std::string>& patterns) {
  return tesmor::is_ignored(rel_path, patterns, IgnoreFlavor::kBuilder);
}

namespace {

// One file's entry: plain (whole-file hash) or block-level.
struct FileEntry {
  bool block_level = false;
  uint64_t size = 0;
  Digest whole{};
  std::vector<Digest> blocks;
};

struct ManifestHeader {
  std::string app_name, version, os, arch;
};

// Hashes one file the way the manifest describes it, in one pass of
// kBlockSize pieces: the whole-file hash, and for files of at least
// kBlockThreshold bytes the block hashes too. `buffer` is reused scratch.
FileEntry hash_file_entry(const std::string& path, std::string& buffer) {
  FileEntry e;
  File f = File::open_read(path, &e.size);
  e.block_level = e.size >= kBlockThreshold;
  if (buffer.size() < kBlockSize) buffer.resize(kBlockSize);
  // Block-sized pieces; a regular file's short read is its end, so a file
  // under one block costs a single read.
  size_t n = f.read_some(buffer.data(), kBlockSize);
  if (n < kBlockSize && !e.block_level) {
    e.whole = sha256(buffer.data(), n);
    return e;
  }
  if (e.block_level) e.blocks.reserve(e.size / kBlockSize + 1);
  Sha256 whole;
  while (n > 0) {
    whole.update(buffer.data(), n);
    if (e.block_level) e.blocks.push_back(sha256(buffer.data(), n));
    if (n < kBlockSize) break;
    n = f.read_some(buffer.data(), kBlockSize);
  }
  e.whole = whole.finish();
  return e;
}

// One file found by the walk and, once hashed, its entry.
struct Item {
  std::string rel, path;
  FileEntry entry;
};

// Files found by the walk, hashed by worker threads while the walk goes on.
// Items keep their walk index, so the manifest comes out in walk order
// whatever the timing.
class HashPipeline {
 public:
  // One worker per core.
  HashPipeline() {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~HashPipeline() {
    try {
      finish();
    } catch (...) {
    }
  }

  void add(std::string rel, std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({std::move(rel), std::move(path), {}});
    cv_.notify_one();
  }

  // Waits for every item; throws the error of the earliest failed file, the
  // one a sequential scan would have met first.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    if (first_error_) std::rethrow_exception(first_error_);
  }

  const std::deque<Item>& items() const { return items_; }

 private:
  void work() {
    std::string buffer;
    for (;;) {
      Item* item;
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return next_ < items_.size() || done_; });
        if (next_ >= items_.size() || first_error_) return;
        i = next_++;
        // The element stays put while others are added; indexing the deque
        // would not be safe outside the lock.
        item = &items_[i];
      }
      try {
        item->entry = hash_file_entry(item->path, buffer);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        if (i < first_error_index_) {
          first_error_index_ = i;
          first_error_ = std::current_exception();
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  size_t next_ = 0;
  size_t first_error_index_ = SIZE_MAX;
  std::exception_ptr first_error_;
  bool done_ = false;
  std::vector<std::thread> workers_;
};

// Scans folder (top-down walk order, builder ignore rules, files named
// manifest_name skipped at any depth), hashing on every core, and returns the
// manifest text. Entries are in walk order whatever the timing. *file_count
// gets the number of entries.
std::string build_manifest_text(const ManifestHeader& header, const std::string& folder,
                                const std::string& manifest_name, size_t* file_count) {
  IgnoreRules rules(load_gitignore(folder), IgnoreFlavor::kBuilder);
  HashPipeline pipeline;  // on an error, its destructor waits for the workers
  walk(folder, [&](const std::string& dirpath, std::vector<std::string>&,
                   std::vector<std::string>& files) {
    std::string rel_dir = dirpath.size() > folder.size() ? dirpath.substr(folder.size() + 1) : "";
    for (const std::string& name : files) {
      if (name == manifest_name) continue;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      if (rules.ignored(rel)) continue;
      if (utf8_invalid_at(rel) != std::string::npos)
        throw Error("file name is not valid UTF-8: " + py_repr(path_join(dirpath, name)));
      pipeline.add(std::move(rel), path_join(dirpath, name));
    }
  });
  pipeline.finish();
  const std::deque<Item>& items = pipeline.items();

  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 2);
  w.StartObject();
  w.Key("app_name");
  w.String(header.app_name.c_str(), static_cast<rapidjson::SizeType>(header.app_name.size()));
  w.Key("version");
  w.String(header.version.c_str(), static_cast<rapidjson::SizeType>(header.version.size()));
  w.Key("os");
  w.String(header.os.c_str(), static_cast<rapidjson::SizeType>(header.os.size()));
  w.Key("arch");
  w.String(header.arch.c_str(), static_cast<rapidjson::SizeType>(header.arch.size()));
  w.Key("files");
  w.StartObject();
  char hex[64];
  for (const Item& item : items) {
    const FileEntry& e = item.entry;
    w.Key(item.rel.c_str(), static_cast<rapidjson::SizeType>(item.rel.size()));
    to_hex(e.whole, hex);
    if (!e.block_level) {
      w.String(hex, 64);
      continue;
    }
    w.StartObject();
    w.Key("size");
    w.Uint64(e.size);
    w.Key("sha256");
    w.String(hex, 64);
    w.Key("block_size");
    w.Uint64(kBlockSize);
    w.Key("blocks");
    w.StartArray();
    for (const Digest& b : e.blocks) {
      to_hex(b, hex);
      w.String(hex, 64);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  *file_count = items.size();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace

void generate_manifest(const std::string& app_name, const std::string& version,
                       const std::string& os_label, const std::string& arch,
                       const std::string& folder_name) {
  std::string dist_dir = path_join("build", folder_name);
  std::string name = manifest_file_name(app_name, os_label, arch);
  if (!is_dir(dist_dir)) throw Error("Build output directory does not exist: " + dist_dir);
  size_t count = 0;
  std::string text =
      build_manifest_text({app_name, version, os_label, arch}, dist_dir, name, &count);
  std::string out_path = path_join(dist_dir, name);
  write_file_atomic(out_path, text);
  print_line("[builder] generated " + out_path + ": " + std::to_string(count) + " files");
  write_file_atomic(path_join("build", name), text);
  print_line("[builder] copied to build/" + name);
}

}  // namespace tesmor::release
