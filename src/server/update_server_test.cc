#include "server/update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "core/faulty_filesystem.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/sha256.h"
#include "release/manifest.h"
#include "server/tokens.h"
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

  // An upload of release `version` whose files are `files`, with that many
  // signatures; without its folder, it re-signs a published version.
  std::string archive(const std::string& version, const std::map<std::string, std::string>& files,
                      int signatures, bool with_folder = true) {
    const std::string name = "r" + std::to_string(archives_++);
    const std::string src = base_ + "/" + name;
    const std::string manifest = release::manifest_file_name("App", "linux", "x86_64");
    const std::string folder = release::version_folder_name("App", version, platform::display_label("linux"));
    std::vector<zip::ZipMember> members;
    std::string listed;
    for (auto& [rel, data] : files) {
      make_dirs(dir_name(src + "/" + folder + "/" + rel));
      write_file(src + "/" + folder + "/" + rel, data);
      if (with_folder) members.push_back({folder + "/" + rel, src + "/" + folder + "/" + rel});
      listed += std::string(listed.empty() ? "" : ", ") + "\"" + rel + "\": \"" + sha256_hex(data) + "\"";
    }
    write_file(src + "/" + manifest, "{\"app_name\": \"App\", \"version\": \"" + version +
                                         "\", \"os\": \"linux\", \"arch\": \"x86_64\", \"files\": {" + listed + "}}");
    members.push_back({manifest, src + "/" + manifest});
    for (int i = 0; i < signatures; ++i) {
      const std::string sig = src + "/sig" + std::to_string(i);
      write_file(sig, "signature " + std::to_string(i) + " of " + name);
      members.push_back({i == 0 ? manifest + ".minisig" : manifest + ".minisig." + std::to_string(i + 1), sig});
    }
    zip::write_zip(base_ + "/" + name + ".zip", members, {.threads = 1, .preset = 0});
    return base_ + "/" + name + ".zip";
  }

  // Installs through fs with a scratch folder of its own.
  Installed install(const std::string& zip, FileSystem& fs, bool replace = false, bool allow_downgrade = false) {
    std::string staging = base_ + "/key/.incoming-" + std::to_string(installs_++);
    make_dirs(staging);
    Installed done;
    try {
      done = install_release(zip, area_, staging, {}, allow_downgrade, fs, replace);
    } catch (...) {
      remove_tree(staging);
      throw;
    }
    remove_tree(staging);
    return done;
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
    int signatures;
    bool with_folder = true;
  } cases[] = {
      {"a new signed version", "2", {{"App", "exe 2"}, {"lib/x.so", "x 1"}, {"lib/y.so", "y"}}, 1},
      {"the same version replaced, unsigned", "1", {{"App", "exe 1b"}}, 0},
      {"the same version replaced, signed", "1", {{"App", "exe 1c"}, {"lib/x.so", "x 1"}}, 1},
      {"a new version signed by two keys", "2", {{"App", "exe 2"}}, 2},
      {"the published version signed anew by two keys", "1", v1, 2, false},
  };
  for (const Case& c : cases) {
    const std::string first = archive("1", v1, 1),
                      next = archive(c.version, c.files, c.signatures, c.with_folder);
    FaultyFileSystem counter;
    remove_tree_noexcept(area_);
    install(first, FileSystem::real());
    const Tree before = tree_of(area_);
    install(next, counter, true);
    const Tree after = tree_of(area_);
    ASSERT_NE(before, after) << c.name;
    for (size_t n = 1; n <= counter.changes(); ++n) {
      remove_tree_noexcept(area_);
      install(first, FileSystem::real());
      FaultyFileSystem failing(FaultyFileSystem::Mode::kFailOnce, n);
      EXPECT_THROW(install(next, failing, true), OsError) << c.name << ", change " << n;
      EXPECT_EQ(tree_of(area_), before) << c.name << ": failed at " << failing.log()[n - 1];
      // What a failure left behind does not stand in the way of the next upload.
      install(next, FileSystem::real(), true);
      EXPECT_EQ(tree_of(area_), after) << c.name << ": retried after " << failing.log()[n - 1];
    }
  }
}

// Signing a version anew needs that version's folder, with every listed
// file as the manifest lists it; the area is left as it was otherwise.
TEST_F(InstallTest, SigningAnewNeedsThePublishedFilesUnchanged) {
  const std::map<std::string, std::string> v1 = {{"App", "exe 1"}, {"lib/x.so", "x 1"}};
  install(archive("1", v1, 1), FileSystem::real());
  install(archive("2", {{"App", "exe 2"}}, 1), FileSystem::real());
  const std::string folder1 = area_ + "/" + release::version_folder_name("App", "1", platform::display_label("linux"));
  EXPECT_TRUE(is_file(folder1 + "/" + release::manifest_file_name("App", "linux", "x86_64") + ".minisig"));
  struct Case {
    const char* name;
    std::string zip;
    std::function<void()> before;
    int status;
    const char* text;
  } cases[] = {
      {"a version never published", archive("3", {{"App", "exe 3"}}, 1, false), [] {}, 404,
       "version 3 is not on the server"},
      {"a file changed on the server", archive("1", v1, 1, false),
       [&] { write_file(folder1 + "/lib/x.so", "tampered"); }, 409, "does not match this manifest: lib/x.so"},
      {"no signature", archive("1", v1, 0, false), [] {}, 400, "no files and no signature"},
  };
  for (const Case& c : cases) {
    c.before();
    const Tree before = tree_of(area_);
    try {
      std::string staging = base_ + "/key/.incoming-x";
      make_dirs(staging);
      install_release(c.zip, area_, staging, {}, true);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Refused& e) {
      EXPECT_EQ(e.status(), c.status) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
    remove_tree_noexcept(base_ + "/key/.incoming-x");
    EXPECT_EQ(tree_of(area_), before) << c.name;
  }
}

// A published version does not change: the same bytes again change nothing,
// other bytes are refused unless replacing is asked for, and an earlier
// version published again with its own files only moves the manifest.
TEST_F(InstallTest, APublishedVersionDoesNotChange) {
  const std::map<std::string, std::string> v1 = {{"App", "exe 1"}, {"lib/x.so", "x 1"}};
  const std::string first = archive("1", v1, 1);
  const std::string manifest = area_ + "/" + release::manifest_file_name("App", "linux", "x86_64");
  install(first, FileSystem::real());
  const Tree published = tree_of(area_);

  // The same files, signed anew (the publisher signs every run).
  Installed again = install(archive("1", v1, 1), FileSystem::real());
  EXPECT_TRUE(again.unchanged);
  EXPECT_EQ(tree_of(area_), published);

  const std::string other = archive("1", {{"App", "exe 1, rebuilt"}, {"lib/x.so", "x 1"}}, 1);
  try {
    install(other, FileSystem::real());
    ADD_FAILURE() << "other bytes for a published version were accepted";
  } catch (const Refused& e) {
    EXPECT_EQ(e.status(), 409);
    EXPECT_NE(std::string(e.what()).find("--replace"), std::string::npos) << e.what();
  }
  EXPECT_EQ(tree_of(area_), published);
  EXPECT_FALSE(install(other, FileSystem::real(), true).unchanged);
  EXPECT_EQ(read_file(area_ + "/App-1-Linux/App"), "exe 1, rebuilt");

  // 2 goes out; then 1 again, as it is now, the deliberate way back.
  install(archive("2", {{"App", "exe 2"}}, 0), FileSystem::real());
  const Tree with_two = tree_of(area_);
  FaultyFileSystem recorded;
  EXPECT_FALSE(install(archive("1", {{"App", "exe 1, rebuilt"}, {"lib/x.so", "x 1"}}, 0), recorded, false,
                       true).unchanged);
  EXPECT_NE(read_file(manifest).find("\"version\": \"1\""), std::string::npos);
  for (const std::string& change : recorded.log())
    EXPECT_EQ(change.find(area_ + "/App-1-Linux "), std::string::npos) << "the folder moved: " << change;
  Tree now = tree_of(area_);
  for (auto& [rel, data] : with_two)
    if (rel.starts_with("App-")) EXPECT_EQ(now[rel], data) << rel;
}

// An archive that names one path both as a file and as a folder is refused
// for that path, before anything is unpacked.
TEST_F(InstallTest, AFileAndAFolderOfOneNameAreRefused) {
  const std::string manifest = release::manifest_file_name("App", "linux", "x86_64");
  write_file(base_ + "/m", R"({"app_name": "App", "version": "1", "os": "linux", "arch": "x86_64", "files": {"App": ")" +
                               sha256_hex("exe") + R"("}})");
  write_file(base_ + "/exe", "exe");
  struct Case {
    std::vector<std::string> names;
    std::string clash;
  } cases[] = {
      {{"App-1-Linux/a.txt", "App-1-Linux/a.txt/b"}, "'App-1-Linux/a.txt'"},
      {{"App-1-Linux/d/a.txt/b/c", "App-1-Linux/d/a.txt"}, "'App-1-Linux/d/a.txt'"},
  };
  for (const Case& c : cases) {
    std::vector<zip::ZipMember> members = {{manifest, base_ + "/m"}, {"App-1-Linux/App", base_ + "/exe"}};
    for (const std::string& n : c.names) members.push_back({n, base_ + "/exe"});
    zip::write_zip(base_ + "/clash.zip", members, {.threads = 1, .preset = 0});
    try {
      install(base_ + "/clash.zip", FileSystem::real());
      ADD_FAILURE() << c.clash;
    } catch (const Refused& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_NE(std::string(e.what()).find(c.clash), std::string::npos) << e.what();
    }
    EXPECT_FALSE(path_exists(area_));
  }
}

class Silence : public Output {
 public:
  void write(std::string_view) override {}
};

// A server on a free loopback port, serving quietly while alive.
struct Serving {
  Silence silence;
  Output* previous = set_output(&silence);
  UpdateServer server;
  int port;
  std::thread thread;
  Serving(FileSystem& fs, const std::string& root, int workers = 2)
      : server({.root = root, .port = 0, .workers = workers}, fs), port(server.bind()),
        thread([this] { server.run(); }) {}
  ~Serving() {
    server.stop();
    thread.join();
    set_output(previous);
  }
};

// The same through the server: an upload failing at any change it makes
// (its scratch folder, the uploaded archive, unpacking, publishing) is
// answered with a 500 and leaves the area as it was and no scratch folder.
TEST_F(InstallTest, AnUploadFailingAtAnyChangeIsAnsweredAndLeavesNoTrace) {
  const std::string first = archive("1", {{"App", "exe 1"}}, 1);
  const std::string next = archive("2", {{"App", "exe 2"}, {"lib/y.so", "y"}}, 1);
  const std::string token = add_token(base_, "key");
  FaultyFileSystem fs;
  Serving serving(fs, base_);
  httplib::Client client("127.0.0.1", serving.port);
  client.set_bearer_token_auth(token);
  auto upload = [&] {
    httplib::MultipartFormDataItems items = {{"file", read_file(next), "upload.zip", "application/zip"}};
    auto res = client.Post("/auth/key/upload/", items);
    return res ? res->status : -1;
  };
  auto scratch_left = [&] {
    for (const std::string& name : list_dir(base_ + "/key"))
      if (name.starts_with(".incoming-")) return true;
    return false;
  };

  install(first, FileSystem::real());
  const Tree before = tree_of(area_);
  EXPECT_EQ(upload(), 201);
  const Tree after = tree_of(area_);
  const size_t changes = fs.changes();
  ASSERT_EQ(fs.log().back().rfind("rmtree ", 0), 0u) << "the scratch folder goes last";
  for (size_t n = 1; n < changes; ++n) {
    remove_tree(area_);
    install(first, FileSystem::real());
    fs.arm(FaultyFileSystem::Mode::kFailOnce, n);
    EXPECT_EQ(upload(), 500) << fs.log()[n - 1];
    EXPECT_EQ(tree_of(area_), before) << fs.log()[n - 1];
    EXPECT_FALSE(scratch_left()) << fs.log()[n - 1];
  }
  fs.arm(FaultyFileSystem::Mode::kNone, 0);
  EXPECT_EQ(upload(), 201);
  EXPECT_EQ(tree_of(area_), after);
}

// Replacing a version: every request finds the file, old or new, never a
// 404.
TEST_F(InstallTest, ReadersNeverMissAFileWhileAVersionIsReplaced) {
  const std::string token = add_token(base_, "key");
  const std::string a = archive("1", {{"App", "exe a"}, {"lib/x.so", "x a"}}, 1);
  const std::string b = archive("1", {{"App", "exe b"}, {"lib/x.so", "x b"}}, 1);
  const std::string served = area_ + "/App-1-Linux/lib/x.so";
  // Stopped before each change of a replace in turn, the area serves the
  // old file or the new one.
  FaultyFileSystem counter;
  install(a, FileSystem::real());
  install(b, counter, true);
  for (size_t n = 1; n <= counter.changes(); ++n) {
    remove_tree_noexcept(area_);
    install(a, FileSystem::real());
    FaultyFileSystem stopping(FaultyFileSystem::Mode::kCrash, n);
    try {
      install(b, stopping, true);
    } catch (const Crash&) {
    }
    ASSERT_TRUE(is_file(served)) << "stopped before " << counter.log()[n - 1];
    EXPECT_TRUE(read_file(served) == "x a" || read_file(served) == "x b") << counter.log()[n - 1];
  }
  remove_tree_noexcept(area_);
  install(a, FileSystem::real());

  // And while clients download it.
  Serving serving(FileSystem::real(), base_, 8);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, misses{0};
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", serving.port);
    while (!done) {
      auto res = client.Get("/key/media/update/App-1-Linux/lib/x.so");
      ++reads;
      if (!res || res->status != 200 || (res->body != "x a" && res->body != "x b")) ++misses;
    }
  });
  httplib::Client client("127.0.0.1", serving.port);
  client.set_bearer_token_auth(token);
  int refused = 0, replaced = 0;
  for (int i = 0; i < 20; ++i) {
    httplib::MultipartFormDataItems items = {{"file", read_file(i % 2 ? a : b), "upload.zip", "application/zip"}};
    auto plain = client.Post("/auth/key/upload/", items);
    refused += plain && plain->status == 409;
    items.push_back({"replace", "true", "", ""});
    auto res = client.Post("/auth/key/upload/", items);
    replaced += res && res->status == 201;
  }
  done = true;
  reader.join();
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(replaced, 20);
  EXPECT_GT(reads.load(), 20);
  EXPECT_EQ(misses.load(), 0) << "of " << reads.load();
  EXPECT_EQ(read_file(served), "x a");
}

}  // namespace
}  // namespace tesmor::server
