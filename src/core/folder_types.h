// The entry types of one folder from a single listing, so telling a regular
// file from anything else costs a table look-up instead of a status call per
// file. Symbolic links are listed as links: whatever they point to still
// needs a status call.
#pragma once
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmor {

class FolderTypes {
 public:
  enum class Type : unsigned char { kUnknown, kRegular, kLink, kOther };

  // Lists the folder open as fd (opened for reading, O_DIRECTORY). Returns
  // false, leaving the table empty, when it cannot be listed or has more than
  // max_entries entries.
  bool load(int fd, size_t max_entries);
  void clear();
  // The type the listing gave the name; kUnknown when it was not listed or
  // the file system did not say.
  Type type(std::string_view name) const;

 private:
  std::unique_ptr<char[]> records_;  // the raw listing; the table's names point into it
  size_t capacity_ = 0;
  std::vector<std::pair<std::string_view, Type>> slots_;  // open addressing, power of two
};

}  // namespace tesmor
