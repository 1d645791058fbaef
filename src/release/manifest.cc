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
#include "core/ignore.h"
#include "core/output.h"
#include "core/utf8.h"

namespace tesmor::release {

std::string manifest_file_name(const std::string& app_name, const std::string& os_label,
                               const std::string& arch) {
  return "manifest--" + app_name + "-" + os_label + "-" + arch + ".json";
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

FileEntry hash_file_entry(const std::string& path, std::string& buffer) {
  FileEntry e;
  File f = File::open_read(path, &e.size);
  if (e.size >= kBlockThreshold) {
    e.block_level = true;
    e.blocks.reserve(e.size / kBlockSize + 1);
    buffer.resize(kBlockSize);
    Sha256 whole;
    for (;;) {
      size_t n = f.read(buffer.data(), kBlockSize);
      if (n == 0) break;
      whole.update(buffer.data(), n);
      e.blocks.push_back(sha256(buffer.data(), n));
    }
    e.whole = whole.finish();
  } else {
    // Whole file in one read: a regular file's short read means its end. Ask
    // for one byte more than its size to notice a file that grew meanwhile.
    if (buffer.size() < e.size + 1) buffer.resize(e.size + 1);
    size_t got = 0;
    for (;;) {
      size_t n = f.read_some(buffer.data() + got, buffer.size() - got);
      got += n;
      if (n == 0 || got < buffer.size()) break;
      buffer.resize(buffer.size() * 2);
    }
    e.whole = sha256(buffer.data(), got);
  }
  return e;
}

namespace {

struct Job {
  std::string rel, path;
};

// Files found by the walk, hashed by worker threads while the walk goes on.
// Entries keep their walk index, so the manifest comes out in walk order
// whatever the timing.
class HashPipeline {
 public:
  explicit HashPipeline(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~HashPipeline() {
    try {
      finish();
    } catch (...) {
    }
  }

  void add(Job job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    entries_.emplace_back();
    errors_.emplace_back();
    cv_.notify_one();
  }

  // Waits for every job; throws the error of the earliest failed file, the
  // one a sequential scan would have met first.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    if (first_error_ != SIZE_MAX) std::rethrow_exception(errors_[first_error_]);
  }

  const std::deque<Job>& jobs() const { return jobs_; }
  const std::deque<FileEntry>& entries() const { return entries_; }

 private:
  void work() {
    std::string buffer;
    for (;;) {
      const Job* job;
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return next_ < jobs_.size() || done_; });
        if (next_ >= jobs_.size() || first_error_ != SIZE_MAX) return;
        i = next_++;
        job = &jobs_[i];  // deque elements stay put while others are added
      }
      try {
        entries_[i] = hash_file_entry(job->path, buffer);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu_);
        errors_[i] = std::current_exception();
        first_error_ = std::min(first_error_, i);
      }
      // Do not keep a large scratch buffer around for small files.
      if (buffer.capacity() > 2 * kBlockSize) std::string().swap(buffer);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::deque<FileEntry> entries_;
  std::deque<std::exception_ptr> errors_;
  size_t next_ = 0;
  size_t first_error_ = SIZE_MAX;
  bool done_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

std::string build_manifest_text(const ManifestHeader& header, const std::string& folder,
                                const std::string& manifest_name, unsigned threads,
                                size_t* file_count) {
  IgnoreRules rules(load_gitignore(folder), IgnoreFlavor::kBuilder);
  HashPipeline pipeline(threads);
  try {
    walk(folder, [&](const std::string& dirpath, std::vector<std::string>&,
                     std::vector<std::string>& files) {
      std::string rel_dir = dirpath.size() > folder.size() ? dirpath.substr(folder.size() + 1) : "";
      for (const std::string& name : files) {
        if (name == manifest_name) continue;
        std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
        if (rules.ignored(rel)) continue;
        if (utf8_invalid_at(rel) != std::string::npos)
          throw Error("file name is not valid UTF-8: " + py_repr(path_join(dirpath, name)));
        pipeline.add({std::move(rel), path_join(dirpath, name)});
      }
    });
  } catch (...) {
    try {
      pipeline.finish();
    } catch (...) {
    }
    throw;
  }
  pipeline.finish();
  const std::deque<Job>& jobs = pipeline.jobs();
  const std::deque<FileEntry>& entries = pipeline.entries();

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
  for (size_t i = 0; i < jobs.size(); ++i) {
    const FileEntry& e = entries[i];
    w.Key(jobs[i].rel.c_str(), static_cast<rapidjson::SizeType>(jobs[i].rel.size()));
    std::string hex = to_hex(e.whole);
    if (!e.block_level) {
      w.String(hex.c_str(), 64);
      continue;
    }
    w.StartObject();
    w.Key("size");
    w.Uint64(e.size);
    w.Key("sha256");
    w.String(hex.c_str(), 64);
    w.Key("block_size");
    w.Uint64(kBlockSize);
    w.Key("blocks");
    w.StartArray();
    for (const Digest& b : e.blocks) w.String(to_hex(b).c_str(), 64);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  if (file_count) *file_count = jobs.size();
  return std::string(sb.GetString(), sb.GetSize());
}

void generate_manifest(const std::string& app_name, const std::string& version,
                       const std::string& os_label, const std::string& arch,
                       const std::string& folder_name) {
  std::string dist_dir = path_join("build", folder_name);
  std::string name = manifest_file_name(app_name, os_label, arch);
  if (!is_dir(dist_dir)) throw Error("Build output directory does not exist: " + dist_dir);
  size_t count = 0;
  std::string text =
      build_manifest_text({app_name, version, os_label, arch}, dist_dir, name, 0, &count);
  std::string out_path = path_join(dist_dir, name);
  write_file_atomic(out_path, text);
  print_line("[builder] generated " + out_path + ": " + std::to_string(count) + " files");
  write_file_atomic(path_join("build", name), text);
  print_line("[builder] copied to build/" + name);
}

}  // namespace tesmor::release
