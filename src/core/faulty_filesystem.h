// For tests: the machine's file system, with every change counted and
// recorded, and one of them made to fail; and a scratch folder for tables
// that change many files. Header only; no library code uses it.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/filesystem.h"

namespace tesmor {

// Thrown by a FaultyFileSystem that "crashed": not a std::exception, so no
// error handling of the code under test catches it, as none runs when a
// process dies.
struct Crash {
  size_t change;  // the number of the change it stopped at (from 1)
};

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Mode {
    kNone,      // every change is made
    kFailOnce,  // change fail_at throws OsError(EIO); the ones after it are made
    kCrash,     // change fail_at and every later one throw Crash
  };
  FaultyFileSystem() = default;
  FaultyFileSystem(Mode mode, size_t fail_at) : mode_(mode), fail_at_(fail_at) {}
  // Starts counting again, failing as told.
  void arm(Mode mode, size_t fail_at) {
    mode_ = mode;
    fail_at_ = fail_at;
    changes_ = 0;
    log_.clear();
  }

  // Changes attempted so far (the failing one included).
  size_t changes() const { return changes_; }
  // "op path [path]" per change attempted.
  const std::vector<std::string>& log() const { return log_; }
  // A file system without hard links: every link fails with EPERM.
  bool no_links = false;

  void rename(const std::string& from, const std::string& to) override {
    change("rename " + from + " " + to, from);
    real().rename(from, to);
  }
  void exchange(const std::string& a, const std::string& b) override {
    change("exchange " + a + " " + b, a);
    real().exchange(a, b);
  }
  void link(const std::string& from, const std::string& to) override {
    change("link " + from + " " + to, from);
    if (no_links) throw OsError(EPERM, from, to);
    real().link(from, to);
  }
  void copy_file(const std::string& from, const std::string& to) override {
    change("copy " + from + " " + to, from);
    real().copy_file(from, to);
  }
  void remove_file(const std::string& path) override {
    change("remove " + path, path);
    real().remove_file(path);
  }
  void remove_tree(const std::string& path) override {
    change("rmtree " + path, path);
    real().remove_tree(path);
  }
  void make_dir(const std::string& path) override {
    change("mkdir " + path, path);
    real().make_dir(path);
  }
  void make_dirs(const std::string& path) override {
    change("makedirs " + path, path);
    real().make_dirs(path);
  }
  std::string make_unique_dir(const std::string& pattern) override {
    change("mkdtemp " + pattern, pattern);
    return real().make_unique_dir(pattern);
  }
  File create_file(const std::string& path) override {
    change("create " + path, path);
    return real().create_file(path);
  }
  void write_file(const std::string& path, std::string_view data) override {
    change("write " + path, path);
    real().write_file(path, data);
  }
  void write_file_atomic(const std::string& path, std::string_view data) override {
    change("write_atomic " + path, path);
    real().write_file_atomic(path, data);
  }
  bool exists(const std::string& path) override { return real().exists(path); }
  std::vector<std::string> list(const std::string& path) override { return real().list(path); }

 private:
  void change(std::string what, const std::string& path) {
    log_.push_back(std::move(what));
    ++changes_;
    if (mode_ == Mode::kNone || changes_ < fail_at_) return;
    if (mode_ == Mode::kCrash) throw Crash{changes_};
    if (changes_ == fail_at_) throw OsError(EIO, path);
  }

  Mode mode_ = Mode::kNone;
  size_t fail_at_ = 0;
  size_t changes_ = 0;
  std::vector<std::string> log_;
};

// A new private folder for a table that changes many files, in memory where
// the machine has a memory file system: on disk, each rename over a file
// waits for the new file's data to be written out first (ext4 does so to
// make replace-by-rename safe), and such a table then spends most of its
// time waiting on the disk.
inline std::string make_scratch_dir(const std::string& prefix) {
  if (::access("/dev/shm", W_OK | X_OK) == 0 && is_dir("/dev/shm")) {
    std::string tmpl = "/dev/shm/" + prefix + "XXXXXXXX";
    if (::mkdtemp(tmpl.data())) return tmpl;
  }
  return make_temp_dir(prefix);
}

}  // namespace tesmor
