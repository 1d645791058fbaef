/*
 * Checks the wildcard matcher against cases of Python's fnmatch rules, and checks the ignore rules
 * built on it for the builder and client flavors.
 */
#include "core/fnmatch.h"

#include <gtest/gtest.h>

#include "core/ignore.h"

namespace tesmor {
namespace {

TEST(Fnmatch, PythonSemantics) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"pkg/mod.pyc", "*.pyc", true},     // "*" crosses "/"
      {"a.txt", "?.txt", true},
      {"ab.txt", "?.txt", false},
      {"b", "[abc]", true},
      {"d", "[!abc]", true},
      {"a", "[!abc]", false},
      {"-", "[a-]", true},                // trailing "-" is literal
      {"b", "[c-a]", false},              // reversed range matches nothing
      {"[x", "[x", true},                 // unclosed bracket is literal
      {"]", "[]]", true},                 // "]" first in a set is literal
      {"a\\b", "a\\b", true},             // backslash does not escape
      {".hidden", "*", true},             // leading dot not special
      {"/build", "/build", true},
      {"build", "/build", false},
      {"\xc3\xa9.txt", "?.txt", true},    // "?" is one character, not one byte
      {"aXbXc", "a*b*c", true},
      {"abc", "a*b*d", false},
  };
  // Each failure prints the name and the pattern, so the failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(fnmatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(Ignore, BuilderAndClientFlavors) {
  std::vector<std::string> none;
  // With no extra patterns the flavors still ignore files: node_modules for both, and
  // templates/src for the builder but not the client, while templates/dist is kept.
  EXPECT_TRUE(is_ignored("node_modules/a.js", none, IgnoreFlavor::kClient));
  EXPECT_TRUE(is_ignored("web/node_modules/x/y.js", none, IgnoreFlavor::kBuilder));
  EXPECT_TRUE(is_ignored("templates/src/app.vue", none, IgnoreFlavor::kBuilder));
  EXPECT_FALSE(is_ignored("templates/src/app.vue", none, IgnoreFlavor::kClient));
  EXPECT_FALSE(is_ignored("templates/dist/index.html", none, IgnoreFlavor::kBuilder));
  EXPECT_TRUE(is_ignored("dist/templates/a.txt", none, IgnoreFlavor::kBuilder));

  std::vector<std::string> logs{"logs/"};
  // A "logs/" pattern matches a logs folder at any depth, but not a name that merely ends in logs.
  EXPECT_TRUE(is_ignored("logs/a.txt", logs, IgnoreFlavor::kBuilder));
  EXPECT_TRUE(is_ignored("x/logs/a.txt", logs, IgnoreFlavor::kBuilder));
  EXPECT_FALSE(is_ignored("mylogs/a.txt", logs, IgnoreFlavor::kBuilder));
  // A leading "!" is not a negation here; "!b" only matches a name that is literally !b.
  EXPECT_FALSE(is_ignored("a/b", {"/build", "!b"}, IgnoreFlavor::kBuilder));
  EXPECT_TRUE(is_ignored("a/!b", {"!b"}, IgnoreFlavor::kBuilder));
}

}  // namespace
}  // namespace tesmor
