/*
 * Tests install_release and the server's upload route by injecting file system faults. Archives
 * are built by the fixture's archive helper, and a first release is installed through the real
 * file system. Each test then records the area as a Tree and installs again through a
 * FaultyFileSystem. A run that does not fail counts the changes an upload makes. Later runs fail
 * at each numbered change in turn and check that the area is unchanged and that a retry still
 * publishes. The fixture's counters keep the names of archives and scratch folders unique within
 * one test.
 */
#include "server/update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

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

// rel is d's path below dir with a trailing "/", or empty for dir itself; e.g. dir "/a", d
// "/a/lib", file "x.so" gives "lib/x.so". Folders map to "/", so an empty folder left behind also
// makes two trees differ.
Tree tree_of(const std::string& dir) {
  Tree t;
  walk(dir, [&](const std::string& d, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    std::string rel = d.size() > dir.size() ? d.substr(dir.size() + 1) + "/" : "";
    for (const std::string& f : dirs) t[rel + f + "/"] = "/";
    for (const std::string& f : files) t[rel + f] = read_file(d + "/" + f);
  });
  return t;
}

// Each test gets a fresh scratch folder; area_ follows the server's layout for key "key".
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
    // Names run "r0", "r1", ..., so the source files and zips of several archives in one test
    // never collide.
    const std::string name = "r" + std::to_string(archives_++);
    const std::string src = base_ + "/" + name;
    const std::string manifest = release::manifest_file_name("App", "linux", "x86_64");
    const std::string folder = release::version_folder_name("App", version, platform::display_label("linux"));
    std::vector<zip::ZipMember> members;
    std::string listed;
    for (auto& [rel, data] : files) {
      // The files are written even without the folder, because the manifest still lists their
      // hashes; only the zip members are left out.
      make_dirs(dir_name(src + "/" + folder + "/" + rel));
      write_file(src + "/" + folder + "/" + rel, data);
      if (with_folder) members.push_back({folder + "/" + rel, src + "/" + folder + "/" + rel});
      // Builds the manifest's "files" entries as "rel": "sha256", comma-separated; two files give
      // "\"App\": \"<hash>\", \"lib/x.so\": \"<hash>\"".
      listed += std::string(listed.empty() ? "" : ", ") + "\"" + rel + "\": \"" + sha256_hex(data) + "\"";
    }
    write_file(src + "/" + manifest, "{\"app_name\": \"App\", \"version\": \"" + version +
                                         "\", \"os\": \"linux\", \"arch\": \"x86_64\", \"files\": {" + listed + "}}");
    members.push_back({manifest, src + "/" + manifest});
    for (int i = 0; i < signatures; ++i) {
      const std::string sig = src + "/sig" + std::to_string(i);
      // The text names its archive, so signing the same version anew gives bytes that differ from
      // the published signature.
      write_file(sig, "signature " + std::to_string(i) + " of " + name);
      // The first signature is named manifest + ".minisig"; later ones get ".minisig.2",
      // ".minisig.3" and so on.
      members.push_back({i == 0 ? manifest + ".minisig" : manifest + ".minisig." + std::to_string(i + 1), sig});
    }
    zip::write_zip(base_ + "/" + name + ".zip", members, {.threads = 1, .preset = 0});
    return base_ + "/" + name + ".zip";
  }

  // Installs through fs with a scratch folder of its own.
  void install(const std::string& zip, FileSystem& fs) {
    // The scratch folder starts with "." and sits on the area's file system, as install_release
    // needs. It is removed on success and on failure alike, as the header leaves that duty to the
    // caller.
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
    int signatures;
    bool with_folder = true;
  } cases[] = {
      {"a new signed version", "2", {{"App", "exe 2"}, {"lib/x.so", "x 1"}, {"lib/y.so", "y"}}, 1},
      {"the same version again, unsigned", "1", {{"App", "exe 1b"}}, 0},
      {"the same version again, signed", "1", {{"App", "exe 1c"}, {"lib/x.so", "x 1"}}, 1},
      {"a new version signed by two keys", "2", {{"App", "exe 2"}}, 2},
      {"the published version signed anew by two keys", "1", v1, 2, false},
  };
  for (const Case& c : cases) {
    const std::string first = archive("1", v1, 1),
                      next = archive(c.version, c.files, c.signatures, c.with_folder);
    // Nothing fails here; this install only counts the changes the upload makes.
    FaultyFileSystem counter;
    // Each case starts from an area that holds only version 1.
    remove_tree_noexcept(area_);
    install(first, FileSystem::real());
    const Tree before = tree_of(area_);
    install(next, counter);
    const Tree after = tree_of(area_);
    // Without a difference, the per-fault checks below would prove nothing.
    ASSERT_NE(before, after) << c.name;
    // n runs from 1 through changes(), inclusive, so every change fails once.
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

// Signing a version anew needs that version's folder, with every listed
// file as the manifest lists it; the area is left as it was otherwise.
TEST_F(InstallTest, SigningAnewNeedsThePublishedFilesUnchanged) {
  const std::map<std::string, std::string> v1 = {{"App", "exe 1"}, {"lib/x.so", "x 1"}};
  install(archive("1", v1, 1), FileSystem::real());
  install(archive("2", {{"App", "exe 2"}}, 1), FileSystem::real());
  const std::string folder1 = area_ + "/" + release::version_folder_name("App", "1", platform::display_label("linux"));
  // Once version 2 is published, version 1's signature is expected to lie inside its own version
  // folder.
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
  // The cases share one area, so the tampered file stays for later cases; before is taken after
  // c.before() for that reason.
  for (const Case& c : cases) {
    c.before();
    const Tree before = tree_of(area_);
    try {
      std::string staging = base_ + "/key/.incoming-x";
      make_dirs(staging);
      // allow_downgrade lets version 1 be signed anew while version 2 is the published one.
      install_release(c.zip, area_, staging, {}, true);
      // Reached only when no Refused was thrown.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Refused& e) {
      EXPECT_EQ(e.status(), c.status) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
    remove_tree_noexcept(base_ + "/key/.incoming-x");
    EXPECT_EQ(tree_of(area_), before) << c.name;
  }
}

// Discards all output so the server runs quietly.
class Silence : public Output {
 public:
  void write(std::string_view) override {}
};

// The same through the server: an upload failing at any change it makes
// (its scratch folder, the uploaded archive, unpacking, publishing) is
// answered with a 500 and leaves the area as it was and no scratch folder.
TEST_F(InstallTest, AnUploadFailingAtAnyChangeIsAnsweredAndLeavesNoTrace) {
  const std::string first = archive("1", {{"App", "exe 1"}}, 1);
  const std::string next = archive("2", {{"App", "exe 2"}, {"lib/y.so", "y"}}, 1);
  // The token is bound to key "key" and stored below base_, the server's root.
  const std::string token = add_token(base_, "key");
  FaultyFileSystem fs;
  // Serves, quietly, until the test ends.
  struct Serving {
    Silence silence;
    // Members are initialised in declaration order. Output is silenced before the server starts.
    // The port comes from bind before the thread calls run. The destructor undoes these steps in
    // reverse.
    Output* previous = set_output(&silence);
    UpdateServer server;
    int port;
    std::thread thread;
    Serving(FileSystem& fs, const std::string& root)
        : server({.root = root, .port = 0, .workers = 2}, fs), port(server.bind()),
          thread([this] { server.run(); }) {}
    ~Serving() {
      server.stop();
      thread.join();
      set_output(previous);
    }
  } serving(fs, base_);
  httplib::Client client("127.0.0.1", serving.port);
  client.set_bearer_token_auth(token);
  // Gives the HTTP status, or -1 when no response came.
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
  // The last change is removing the scratch folder, and the loop below fails every change but that
  // one.
  ASSERT_EQ(fs.log().back().rfind("rmtree ", 0), 0u) << "the scratch folder goes last";
  for (size_t n = 1; n < changes; ++n) {
    remove_tree(area_);
    install(first, FileSystem::real());
    // Arms the same fs the server writes through, failing once at change n.
    fs.arm(FaultyFileSystem::Mode::kFailOnce, n);
    EXPECT_EQ(upload(), 500) << fs.log()[n - 1];
    EXPECT_EQ(tree_of(area_), before) << fs.log()[n - 1];
    EXPECT_FALSE(scratch_left()) << fs.log()[n - 1];
  }
  // Disarmed, a clean upload must still publish over what the failures left.
  fs.arm(FaultyFileSystem::Mode::kNone, 0);
  EXPECT_EQ(upload(), 201);
  EXPECT_EQ(tree_of(area_), after);
}

}  // namespace
}  // namespace tesmor::server
