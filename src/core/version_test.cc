/*
 * Table tests for compare_versions, and spot checks of the secret redaction and comparison
 * helpers.
 */
#include <gtest/gtest.h>

#include "core/secrets.h"
#include "core/version.h"

namespace tesmor {

TEST(CompareVersions, OrdersDottedNumbersAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},     {"0.0.10", "0.0.9", 1}, {"1.2", "1.2.0", 0},  {"v1.2", "1.2", 0},
      {"2", "10", -1},        {"1.0rc1", "1.0", -1},  {"1.0rc2", "1.0rc1", 1}, {"1.01", "1.1", 0},
      {"1.0.0.1", "1.0", 1},  {"", "0.1", -1},     {"1.rc", "1.0", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Each case is also checked with its arguments swapped, so the comparison must be
    // antisymmetric: "1.10" against "1.9" gives 1 one way and -1 the other.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Secrets, RedactionKeepsFourCharacters) {
  // A secret longer than four characters keeps its first four characters before the mask.
  EXPECT_EQ(redact_secret("abcdefgh"), "abcd***");
  // A secret of four or fewer characters, including the empty one, shows only the mask.
  EXPECT_EQ(redact_secret("abcd"), "***");
  EXPECT_EQ(redact_secret(""), "***");
  EXPECT_EQ(redact_in("GET /abcdefgh/media/x?k=abcdefgh", "abcdefgh"), "GET /abcd***/media/x?k=abcd***");
  // An empty secret leaves the text unchanged instead of matching at every position.
  EXPECT_EQ(redact_in("nothing here", ""), "nothing here");
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  // Strings of different lengths compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(equal_constant_time("abc", "abcd"));
}

}  // namespace tesmor
