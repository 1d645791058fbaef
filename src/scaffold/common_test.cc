/*
 * Checks that plain folder names refuse empty, dot, absolute and separator-bearing names, and that
 * each banner line has 54 or 55 characters, made only of spaces and "$", starting with two spaces.
 */
#include "scaffold/common.h"

#include <gtest/gtest.h>

#include "scaffold/welcome.h"

namespace tesmor::scaffold {
namespace {

TEST(PlainFolderName, RefusesWhatLeavesTheFolder) {
  for (const char* ok : {"shop", "Order", "my_app", ".hidden", "a..b", "tesmor"})
    EXPECT_TRUE(is_plain_folder_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "/abs", "a/b", "../x", "a\\b", "x/"})
    EXPECT_FALSE(is_plain_folder_name(bad)) << bad;
}

TEST(Banner, FiveLinesOfDollarArt) {
  for (std::string_view line : banner_lines()) {
    EXPECT_TRUE(line.size() == 54 || line.size() == 55) << line;
    EXPECT_EQ(line.substr(0, 2), "  ");
    EXPECT_EQ(line.find_first_not_of(" $"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace tesmor::scaffold
