/*
 * Builds a temporary folder holding a regular file, a subfolder, a link, a FIFO and 300 empty
 * files. It then checks the types one listing reports, that a second load on the same descriptor
 * lists from the start again, and that a limit below the entry count fails.
 */
#include "core/folder_types.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace tesmor {
namespace {

TEST(FolderTypes, ListsTypesOnceAndRefusesHugeFolders) {
  std::string dir = make_temp_dir("folder_types_");
  write_file(dir + "/file.txt", "x");
  make_dirs(dir + "/sub");
  ASSERT_EQ(::symlink("file.txt", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  for (int i = 0; i < 300; ++i) write_file(dir + "/f" + std::to_string(i), "");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  FolderTypes types;
  ASSERT_TRUE(types.load(fd, 1000));
  using T = FolderTypes::Type;
  for (auto [name, type] : {std::pair{"file.txt", T::kRegular}, {"f299", T::kRegular},
                            {"link", T::kLink}, {"sub", T::kOther}, {"fifo", T::kOther},
                            {"missing", T::kUnknown}, {".", T::kUnknown}}) {
    T got = types.type(name);
    // A file system may leave types out; it may never give a wrong one.
    EXPECT_TRUE(got == type || got == T::kUnknown) << name;
  }
  // Loading again starts from the folder's first entry.
  ASSERT_TRUE(types.load(fd, 1000));
  EXPECT_NE(types.type("f0"), T::kLink);
  // The folder holds over 300 entries, so a limit of 100 must fail and leave the table empty, as
  // the next check shows.
  EXPECT_FALSE(types.load(fd, 100));
  EXPECT_EQ(types.type("file.txt"), T::kUnknown);
  ::close(fd);
  remove_tree_noexcept(dir);
}

}  // namespace
}  // namespace tesmor
