/*
 * Reads ignore-file patterns and tests relative paths against them. IgnoreRules compiles each
 * pattern once into a glob and, for patterns ending in "/", a directory prefix. ignored() first
 * checks fixed path components, then tries each rule.
 */
#include "core/ignore.h"

#include "core/fs.h"
#include "core/text.h"

namespace tesmor {

void read_ignore_file(const std::string& path, std::vector<std::string>& out) {
  if (!path_exists(path)) return;
  std::string text = read_text_file(path);
  for (std::string_view line : split_lines(text)) {
    std::string_view s = strip(line);
    if (s.empty() || s[0] == '#') continue;
    out.emplace_back(s);
  }
}

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns, IgnoreFlavor flavor)
    : flavor_(flavor) {
  rules_.reserve(patterns.size());
  for (const std::string& p : patterns) {
    Rule r{GlobPattern(p), {}};
    if (!p.empty() && p.back() == '/') {
      // Trailing slashes collapse to one, so "build//" and "build/" both give dir "build/".
      r.dir = std::string(rstrip_char(p, '/')) + "/";
    }
    rules_.push_back(std::move(r));
  }
}

bool IgnoreRules::ignored(std::string_view rel_path) const {
  bool in_templates = false, dist_below_templates = false;
  size_t start = 0;
  for (;;) {
    size_t k = rel_path.find('/', start);
    std::string_view part = rel_path.substr(start, k == std::string_view::npos ? k : k - start);
    // A node_modules component anywhere ignores the path in either flavor.
    if (part == "node_modules") return true;
    if (part == "templates") in_templates = true;
    if (in_templates && part == "dist") dist_below_templates = true;
    if (k == std::string_view::npos) break;
    start = k + 1;
  }
  // For the builder, "templates/a/dist/x" is kept but "templates/x" and "dist/templates/x" are
  // ignored, since dist must come after templates.
  if (flavor_ == IgnoreFlavor::kBuilder && in_templates && !dist_below_templates) return true;

  size_t slash = rel_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  for (const Rule& r : rules_) {
    if (r.glob.match(rel_path) || r.glob.match(base)) return true;
    // Dir "build/" matches "a/build/x" through the loop below but not "rebuild/x", whose match is
    // not preceded by "/".
    if (!r.dir.empty()) {
      if (starts_with(rel_path, r.dir)) return true;
      // "/" + dir anywhere in the path.
      for (size_t k = rel_path.find(r.dir); k != std::string_view::npos;
           k = rel_path.find(r.dir, k + 1))
        if (k > 0 && rel_path[k - 1] == '/') return true;
    }
  }
  return false;
}

}  // namespace tesmor
