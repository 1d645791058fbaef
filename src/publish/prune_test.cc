// What retention removes from a store, against an in-memory one.
#include "publish/prune.h"

#include <gtest/gtest.h>

#include <map>

#include "core/fs.h"
#include "core/output.h"

namespace tesmor::publish {
namespace {

// Holds each object in an ordered map, so list() hands back the keys sorted. read() ignores the
// byte limit and returns the whole value, and remove() skips keys it does not hold.
class MemoryStore : public Store {
 public:
  std::map<std::string, std::string> objects;
  std::vector<std::string> list() override {
    std::vector<std::string> out;
    for (auto& [k, v] : objects) out.push_back(k);
    return out;
  }
  std::optional<std::string> read(const std::string& key, size_t) override {
    auto it = objects.find(key);
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }
  void remove(const std::vector<std::string>& keys) override {
    for (const std::string& k : keys) objects.erase(k);
  }
};

// The one update area every test uses: the area key is "k1", and each release key sits below this
// prefix.
const std::string A = "k1/media/update/";

// The extra text goes in before the closing brace, so it must start with a comma. For example,
// manifest("1.2") ends in "files": {"a": "x"}}.
std::string manifest(const std::string& version, const std::string& extra = "") {
  return R"({"app_name": "Shop", "version": ")" + version + R"(", "os": "linux", "files": {"a": "x"})" + extra + "}";
}

// A release folder with its own manifest copy naming delta objects.
void put_release(MemoryStore& s, const std::string& version, const std::string& deltas) {
  // For "1.10" this builds "k1/media/update/Shop-1.10-Linux/", so each release gets one file plus
  // its own manifest copy.
  const std::string folder = A + "Shop-" + version + "-Linux/";
  s.objects[folder + "a"] = "bytes";
  s.objects[folder + "manifest--Shop-linux-x64.json"] = manifest(version, deltas);
}

// While it lives, it becomes the process's output and drops every line, then puts the previous
// output back when destroyed. It must be declared before the prune calls so it outlasts them.
class Quiet : public Output {
 public:
  Quiet() : previous_(set_output(this)) {}
  ~Quiet() override { set_output(previous_); }
  void write(std::string_view) override {}

 private:
  Output* previous_;
};

// The expected versions show that 1.10 counts as newer than 1.9, unlike string order. They also
// show that a current release older than the newest is kept on top of the newest `keep`.
TEST(Prune, KeepsTheNewestTheCurrentAndWhatTheyName) {
  Quiet quiet;
  struct Case {
    const char* name;
    std::string current;
    int keep;
    std::vector<std::string> kept_versions;
  } cases[] = {
      {"newest two", "1.10", 2, {"1.10", "1.9"}},
      {"current older than the newest (a downgrade)", "1.2", 1, {"1.10", "1.2"}},
      {"more kept than there are", "1.10", 9, {"1.10", "1.9", "1.2", "1.0"}},
  };
  for (const Case& c : cases) {
    MemoryStore s;
    // shared.zst is named here as a path and by 1.10 as an object's "name". 1.10 is kept in every
    // case, so shared.zst always stays.
    put_release(s, "1.0", R"(, "patches": ["delta/only-old.zst", "delta/shared.zst"])");
    put_release(s, "1.2", R"(, "patches": ["delta/only-1.2.zst"])");
    put_release(s, "1.9", "");
    put_release(s, "1.10", R"(, "patches": [{"name": "shared.zst"}])");
    // The area's own manifest names current.zst, so that delta survives whichever release folders
    // go.
    s.objects[A + "manifest--Shop-linux-x64.json"] = manifest(c.current, R"(, "patches": ["delta/current.zst"])");
    for (const char* d : {"only-old.zst", "shared.zst", "only-1.2.zst", "current.zst", "unknown.zst"})
      s.objects[A + "delta/" + d] = "d";
    // None of these three can be tied to a published Shop release, so each must survive.
    s.objects[A + "Shop-0.1-Windows/a"] = "another OS, no manifest";
    s.objects[A + "Other-0.1-Linux/a"] = "another application";
    s.objects["tokens.json"] = "outside any area";
    const auto before = s.objects;

    ASSERT_TRUE(prune(s, c.keep, false)) << c.name;
    for (const char* v : {"1.0", "1.2", "1.9", "1.10"}) {
      bool kept = std::find(c.kept_versions.begin(), c.kept_versions.end(), v) != c.kept_versions.end();
      EXPECT_EQ(s.objects.count(A + "Shop-" + v + "-Linux/a"), kept ? 1u : 0u) << c.name << " " << v;
    }
    // A count of 0 or 1 turns into false or true.
    bool kept_10 = std::count(c.kept_versions.begin(), c.kept_versions.end(), "1.0");
    bool kept_12 = std::count(c.kept_versions.begin(), c.kept_versions.end(), "1.2");
    EXPECT_EQ(s.objects.count(A + "delta/only-old.zst"), kept_10 ? 1u : 0u) << c.name;
    EXPECT_EQ(s.objects.count(A + "delta/only-1.2.zst"), kept_12 ? 1u : 0u) << c.name;
    for (const char* stays : {"delta/shared.zst", "delta/current.zst", "delta/unknown.zst",
                              "manifest--Shop-linux-x64.json", "Shop-0.1-Windows/a", "Other-0.1-Linux/a"})
      EXPECT_EQ(s.objects.count(A + stays), 1u) << c.name << " " << stays;
    EXPECT_EQ(s.objects.count("tokens.json"), 1u);
    // Run again: nothing more goes.
    auto after = s.objects;
    // Pruning a second time with the same keep must find nothing left to remove.
    ASSERT_TRUE(prune(s, c.keep, false));
    EXPECT_EQ(s.objects, after) << c.name;
  }
}

// Keeping zero is refused. When the area's current manifest cannot be parsed, keep 1 removes
// nothing, not even the older 1.0.
TEST(Prune, RefusesToKeepNothingAndSparesUnreadableManifests) {
  Quiet quiet;
  MemoryStore s;
  put_release(s, "1.0", "");
  put_release(s, "1.1", "");
  s.objects[A + "manifest--Shop-linux-x64.json"] = "{not json";
  auto before = s.objects;
  EXPECT_FALSE(prune(s, 0, false));
  EXPECT_TRUE(prune(s, 1, false));
  EXPECT_EQ(s.objects, before);
}

TEST(Prune, AFolderStoreRemovesFilesAndTheFoldersLeftEmpty) {
  Quiet quiet;
  std::string root = make_temp_dir("prune_test_");
  for (const char* v : {"1.0", "1.1"}) {
    make_dirs(root + "/" + A + "Shop-" + v + "-Linux/lib");
    write_file(root + "/" + A + "Shop-" + v + "-Linux/lib/x.so", "x");
  }
  write_file(root + "/" + A + "manifest--Shop-linux-x64.json", manifest("1.1"));
  auto store = folder_store(root);
  // 1.0's only file sits in lib/. Removing it must also remove the lib and version folders that
  // are left empty, which is what path_lexists checks below.
  ASSERT_TRUE(prune(*store, 1, false));
  EXPECT_FALSE(path_lexists(root + "/" + A + "Shop-1.0-Linux"));
  EXPECT_TRUE(is_file(root + "/" + A + "Shop-1.1-Linux/lib/x.so"));
  remove_tree_noexcept(root);
}

}  // namespace
}  // namespace tesmor::publish
