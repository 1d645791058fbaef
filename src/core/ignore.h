// .gitignore-like rules shared by the builder and the update client. The two
// differ only in the builder's extra rule for "templates" folders.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/fnmatch.h"

namespace tesmor {

enum class IgnoreFlavor {
  kBuilder,  // also ignores templates/... unless a "dist" component follows
  kClient,
};

// Appends the patterns of one ignore file (stripped lines that are neither
// empty nor comments) to out. A missing file adds nothing; a file that cannot
// be read or is not UTF-8 throws.
void read_ignore_file(const std::string& path, std::vector<std::string>& out);

// Patterns compiled once for testing many paths.
class IgnoreRules {
 public:
  IgnoreRules(const std::vector<std::string>& patterns, IgnoreFlavor flavor);
  // True when the "/"-separated relative path is to be left out.
  bool ignored(std::string_view rel_path) const;

 private:
  struct Rule {
    GlobPattern glob;
    std::string dir;  // for patterns ending in "/": the name plus one "/"
  };
  std::vector<Rule> rules_;
  IgnoreFlavor flavor_;
};

inline bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns,
                       IgnoreFlavor flavor) {
  return IgnoreRules(patterns, flavor).ignored(rel_path);
}

}  // namespace tesmor
