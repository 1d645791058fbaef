// The file-system operations the update's swap and the update server's
// publishing make, behind one interface, so that a test can record them or
// make any one of them fail. FileSystem::real() is the machine's own file
// system (the helpers of core/fs.h); callers take it by default.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"

namespace tesmor {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  static FileSystem& real();

  // Changes. Each throws OsError naming the path (and its errno).
  // rename(2): to is replaced when it exists.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Swaps two existing paths in one step (renameat2 with RENAME_EXCHANGE):
  // whoever looks up either name sees the one or the other, never nothing.
  virtual void exchange(const std::string& a, const std::string& b) = 0;
  // A second name (link(2)); to must not exist.
  virtual void link(const std::string& from, const std::string& to) = 0;
  // shutil.copy2 of one file.
  virtual void copy_file(const std::string& from, const std::string& to) = 0;
  virtual void remove_file(const std::string& path) = 0;
  virtual void remove_tree(const std::string& path) = 0;
  virtual void make_dir(const std::string& path) = 0;   // os.mkdir
  virtual void make_dirs(const std::string& path) = 0;  // os.makedirs(exist_ok=True)
  // A new private folder named like pattern with its last six "X" made
  // unique (mkdtemp); returns its path.
  virtual std::string make_unique_dir(const std::string& pattern) = 0;
  // Create-or-truncate, opened for writing.
  virtual File create_file(const std::string& path) = 0;
  virtual void write_file(const std::string& path, std::string_view data) = 0;
  // Temporary file beside path, synced, renamed over path.
  virtual void write_file_atomic(const std::string& path, std::string_view data) = 0;

  // Questions.
  virtual bool exists(const std::string& path) = 0;  // does not follow a link
  virtual std::vector<std::string> list(const std::string& path) = 0;
};

}  // namespace tesmor
