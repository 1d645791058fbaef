#include "server/update_server.h"

#include <gtest/gtest.h>

#include <map>

#include "core/faulty_filesystem.h"
#include "core/fs.h"
#include "core/platform.h"
#include "core/sha256.h"
#include "release/manifest.h"
#include "zip/zip_writer.h"

namespace tesmor::server {
namespace {

// Every path below a folder: files with their contents, folders as "/".
using Tree = std::map<std::string, std::string>;

Tree tree_of(const std::string& dir) {
  Tree t;
  walk(dir, [&](const std::string& d, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::string rel = d.size() > dir.size() ? d.substr(dir.size() + 1) + "/" : "";
    for (const std::string& f : dirs) t[rel + f + "/"] = "/";
    for (const std::string& f : files) t[rel + f] = read_file(d + "/" + f);
  });
  return t;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_scratch_dir("install_test_");
    area_ = base_ + "/key/media/update";
  }
  void TearDown() override { remove_tree_noexcept(base_); }

  // An upload of release `version` whose files are `files`, signed or not.
  std::string archive(const std::string& version, const std::map<std::string, std::string>& files,
                      bool is_signed) {
    const std::string name = "r" + std::to_string(archives_++);
    const std::string src = base_ + "/" + name;
    const std::string manifest = release::manifest_file_name("App", "linux", "x86_64");
    const std::string folder = release::version_folder_name("App", version, platform::display_label("linux"));
    std::vector<zip::ZipMember> members;
    std::string listed;
    for (auto& [rel, data] : files) {
      make_dirs(dir_name(src + "/" + folder + "/" + rel));
      write_file(src + "/" + folder + "/" + rel, data);
      members.push_back({folder + "/" + rel, src + "/" + folder + "/" + rel});
      listed += std::string(listed.empty() ? "" : ", ") + "\"" + rel + "\": \"" + sha256_hex(data) + "\"";
    }
    write_file(src + "/" + manifest, "{\"app_name\": \"App\", \"version\": \"" + version +
                                         "\", \"os\": \"linux\", \"arch\": \"x86_64\", \"files\": {" + listed + "}}");
    members.push_back({manifest, src + "/" + manifest});
    if (is_signed) {
      write_file(src + "/sig", "signature of " + version);
      members.push_back({manifest + ".minisig", src + "/sig"});
    }
    zip::write_zip(base_ + "/" + name + ".zip", members, {.threads = 1, .preset = 0});
    return base_ + "/" + name + ".zip";
  }

  // Installs through fs with a scratch folder of its own.
  void install(const std::string& zip, FileSystem& fs) {
    std::string staging = base_ + "/key/.incoming-" + std::to_string(installs_++);
    make_dirs(staging);
    try {
      install_release(zip, area_, staging, {}, false, fs);
    } catch (...) {
      remove_tree(staging);
      throw;
    }
    remove_tree(staging);
  }

  std::string base_, area_;
  int archives_ = 0, installs_ = 0;
};

// An upload that fails at any change it makes (unpacking, or moving the
// release into place) leaves the published area as it was, byte for byte;
// one that succeeds publishes all of it.
TEST_F(InstallTest, AFailureAtAnyChangeLeavesTheAreaAsItWas) {
  const std::map<std::string, std::string> v1 = {{"App", "exe 1"}, {"lib/x.so", "x 1"}};
  struct Case {
    const char* name;
    std::string version;
    std::map<std::string, std::string> files;
    bool is_signed;
  } cases[] = {
      {"a new signed version", "2", {{"App", "exe 2"}, {"lib/x.so", "x 1"}, {"lib/y.so", "y"}}, true},
      {"the same version again, unsigned", "1", {{"App", "exe 1b"}}, false},
      {"the same version again, signed", "1", {{"App", "exe 1c"}, {"lib/x.so", "x 1"}}, true},
  };
  for (const Case& c : cases) {
    const std::string first = archive("1", v1, true), next = archive(c.version, c.files, c.is_signed);
    FaultyFileSystem counter;
    remove_tree_noexcept(area_);
    install(first, FileSystem::real());
    const Tree before = tree_of(area_);
    install(next, counter);
    const Tree after = tree_of(area_);
    ASSERT_NE(before, after) << c.name;
    for (size_t n = 1; n <= counter.changes(); ++n) {
      remove_tree_noexcept(area_);
      install(first, FileSystem::real());
      FaultyFileSystem failing(FaultyFileSystem::Mode::kFailOnce, n);
      EXPECT_THROW(install(next, failing), OsError) << c.name << ", change " << n;
      EXPECT_EQ(tree_of(area_), before) << c.name << ": failed at " << failing.log()[n - 1];
      // What a failure left behind does not stand in the way of the next upload.
      install(next, FileSystem::real());
      EXPECT_EQ(tree_of(area_), after) << c.name << ": retried after " << failing.log()[n - 1];
    }
  }
}

}  // namespace
}  // namespace tesmor::server
