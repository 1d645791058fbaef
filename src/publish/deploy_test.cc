/*
 * Checks unified_diff against the system's diff -U3. For each case, both texts are written to
 * files in a fresh temporary directory, and diff's output without its two header lines must equal
 * unified_diff's output after its own headers. Those headers are checked separately against the
 * expected name.
 */
#include "publish/deploy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tesmor::deploy {
namespace {

// What diff -u prints for the two texts, without its two header lines.
std::string gnu_diff_hunks(const std::string& a, const std::string& b) {
  char dir[] = "/tmp/difftestXXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string pa = std::string(dir) + "/a", pb = std::string(dir) + "/b";
  std::ofstream(pa) << a;
  std::ofstream(pb) << b;
  std::string out;
  // tail -n +3 drops diff's --- and +++ lines, which carry the temporary paths and file times.
  if (FILE* p = popen(("diff -U3 " + pa + " " + pb + " | tail -n +3").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return out;
}

std::string numbered(int from, int to, const char* tag = "") {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + tag + "\n";
  return s;
}

TEST(UnifiedDiff, HunksAsDiffWritesThem) {
  struct Case {
    const char* what;
    std::string a, b;
  } cases[] = {
      {"one changed line", numbered(1, 10), numbered(1, 4) + "changed\n" + numbered(6, 10)},
      {"far apart: two hunks", numbered(1, 30), "new first\n" + numbered(2, 29) + "new last\n"},
      {"close together: one hunk", numbered(1, 12), numbered(1, 3) + "x\n" + numbered(5, 8) + "y\n" + numbered(10, 12)},
      {"lines added at the end", numbered(1, 5), numbered(1, 5) + numbered(6, 8, " added")},
      {"lines removed at the start", numbered(1, 8), numbered(4, 8)},
      {"from nothing", "", numbered(1, 3)},
      {"to nothing", numbered(1, 3), ""},
      {"everything changed", numbered(1, 4), numbered(1, 4, "'")},
  };
  for (const Case& c : cases) {
    std::string ours = unified_diff(c.a, c.b, "w.yaml");
    ASSERT_EQ(ours.substr(0, ours.find("@@")), "--- a/w.yaml\n+++ b/w.yaml\n") << c.what;
    EXPECT_EQ(ours.substr(ours.find("@@")), gnu_diff_hunks(c.a, c.b)) << c.what;
  }
  // Equal texts give an empty string, with no headers at all.
  EXPECT_EQ(unified_diff(numbered(1, 3), numbered(1, 3), "w.yaml"), "");
}

}  // namespace
}  // namespace tesmor::deploy
