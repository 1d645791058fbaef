/*
 * Supplies the machine's file system behind the FileSystem interface. Each change is one system
 * call or one core/fs.h helper, and a failing system call here becomes an OsError carrying errno
 * and the path or paths involved. real() hands out one shared instance.
 */
#include "core/filesystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"

namespace tesmor {

namespace {

class RealFileSystem final : public FileSystem {
 public:
  void rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno, from, to);
  }
  void exchange(const std::string& a, const std::string& b) override {
    // renameat2 with RENAME_EXCHANGE is Linux-specific and fails when either path is missing.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) throw OsError(errno, a, b);
  }
  void link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) throw OsError(errno, from, to);
  }
  void copy_file(const std::string& from, const std::string& to) override {
    copy_file_with_metadata(from, to);
  }
  void remove_file(const std::string& path) override { tesmor::remove_file(path); }
  void remove_tree(const std::string& path) override { tesmor::remove_tree(path); }
  void make_dir(const std::string& path) override { tesmor::make_dir(path); }
  void make_dirs(const std::string& path) override { tesmor::make_dirs(path); }
  std::string make_unique_dir(const std::string& pattern) override {
    // mkdtemp fills in the X characters in place, so the call works on a copy and the caller's
    // pattern stays unchanged. On failure, the error names the pattern.
    std::string path = pattern;
    if (!::mkdtemp(path.data())) throw_os_error(pattern);
    return path;
  }
  File create_file(const std::string& path) override { return File::open_write(path); }
  void write_file(const std::string& path, std::string_view data) override {
    tesmor::write_file(path, data);
  }
  void write_file_atomic(const std::string& path, std::string_view data) override {
    tesmor::write_file_atomic(path, data);
  }
  bool exists(const std::string& path) override { return path_lexists(path); }
  std::vector<std::string> list(const std::string& path) override { return list_dir(path); }
};

}  // namespace

FileSystem& FileSystem::real() {
  // Built on first use; initialisation of a function-local static is thread-safe.
  static RealFileSystem fs;
  return fs;
}

}  // namespace tesmor
