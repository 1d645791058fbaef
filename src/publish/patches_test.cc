// The publish step that makes patches, against a fake server holding an
// earlier release.
#include "publish/patches.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/sha256.h"
#include "delta/compress.h"
#include "delta/index.h"
#include "delta/patch.h"

namespace tesmor::publish {
namespace {

const std::string kArea = "http://127.0.0.1:9/k/media/update/";
const std::string kManifest = "manifest--App-linux-x64.json";

class FakeServer : public http::HttpClient {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  http::Response perform(const http::Request& req, const http::BodySink& sink,
                         const http::HeadersSeen&) override {
    asked.push_back(req.url);
    http::Response r;
    auto it = files.find(req.url);
    r.status = it == files.end() ? 404 : 200;
    if (it != files.end() && sink) sink(it->second.data(), it->second.size());
    return r;
  }
};

class Quiet : public Output {
 public:
  Quiet() : previous_(set_output(this)) {}
  ~Quiet() override { set_output(previous_); }
  void write(std::string_view text) override { text_ += text; }
  std::string text_;

 private:
  Output* previous_;
};

std::string manifest(const std::string& version, const std::map<std::string, std::string>& files) {
  std::string out = "{\n  \"app_name\": \"App\",\n  \"version\": \"" + version +
                    "\",\n  \"os\": \"linux\",\n  \"arch\": \"x64\",\n  \"files\": {";
  const char* sep = "\n";
  for (const auto& [path, data] : files) {
    out += sep + std::string("    \"") + path + "\": \"" + sha256_hex(data) + "\"";
    sep = ",\n";
  }
  return out + "\n  }\n}";
}

class PatchStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("patch-step-");
    std::mt19937 rng(3);
    for (int i = 0; i < 200000; ++i) code_.push_back(static_cast<char>(rng() % 16));
    old_ = {{"bin/app", "\x7f" "ELF" + code_}, {"same.txt", "unchanged"}};
    new_ = {{"bin/app", "\x7f" "ELF" + code_.substr(0, 500) + "inserted" + code_.substr(500)},
            {"same.txt", "unchanged"}, {"new.txt", std::string(100000, 'n')}};
    make_dirs(dir_ + "/stage/App-1.1-Linux/bin");
    for (const auto& [path, data] : new_) write_file(dir_ + "/stage/App-1.1-Linux/" + path, data);
    write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
    write_file(dir_ + "/stage/App-1.1-Linux/" + kManifest, manifest("1.1", new_));
    server_.files[kArea + kManifest] = manifest("1.0", old_);
    server_.files[kArea + "App-1.0-Linux/" + kManifest] = manifest("1.0", old_);
    for (const auto& [path, data] : old_) server_.files[kArea + "App-1.0-Linux/" + path] = data;
  }
  void TearDown() override { remove_tree_noexcept(dir_); }

  delta::Index run() {
    PatchStep step{dir_ + "/stage", kManifest, "App-1.1-Linux", kArea, 3, dir_ + "/cache"};
    make_patches(step, server_);
    rapidjson::Document doc;
    parse_json(read_text_file(dir_ + "/stage/" + kManifest), doc);
    EXPECT_EQ(string_member(doc, "version"), "1.1");
    return delta::parse_index(doc);
  }

  std::string dir_, code_;
  std::map<std::string, std::string> old_, new_;
  FakeServer server_;
  Quiet quiet_;
};

// The changed file gets a patch from the earlier release's copy that turns
// it into the new one; every file a compressed copy when that is smaller.
TEST_F(PatchStepTest, PatchesFromTheEarlierRelease) {
  delta::Index index = run();
  ASSERT_EQ(index.releases.size(), 1u);
  EXPECT_EQ(index.releases[0].folder, "App-1.0-Linux");
  const delta::FileDelta& app = index.files["bin/app"];
  ASSERT_EQ(app.patches.size(), 1u);
  const delta::PatchRef& p = app.patches[0];
  EXPECT_EQ(p.base, sha256_hex(old_["bin/app"]));
  EXPECT_LT(p.size, 2000u);
  std::string object = dir_ + "/stage/" + p.path;
  EXPECT_EQ(sha256_file_hex(object), p.sha256);
  write_file(dir_ + "/old", old_["bin/app"]);
  delta::apply_patch(dir_ + "/old", object, dir_ + "/out");
  EXPECT_EQ(read_file(dir_ + "/out"), new_["bin/app"]);
  EXPECT_TRUE(index.files["new.txt"].compressed);
  EXPECT_TRUE(index.files["new.txt"].patches.empty());
  EXPECT_TRUE(is_file(dir_ + "/stage/" + index.files["new.txt"].compressed->path));
  // The version folder's copy of the manifest is the one that is signed.
  EXPECT_EQ(read_file(dir_ + "/stage/App-1.1-Linux/" + kManifest), read_file(dir_ + "/stage/" + kManifest));
  // The base is kept by its hash for the next publish.
  EXPECT_TRUE(is_file(dir_ + "/cache/" + p.base));
}

// An earlier file that does not match its release's manifest is never a
// base; a server without releases gives compressed copies only.
TEST_F(PatchStepTest, BasesThatDoNotVerifyAreSkipped) {
  server_.files[kArea + "App-1.0-Linux/bin/app"] = "\x7f" "ELF" + code_ + "tampered";
  delta::Index index = run();
  EXPECT_TRUE(index.files["bin/app"].patches.empty());
  EXPECT_TRUE(index.files["bin/app"].compressed);
  EXPECT_NE(quiet_.text_.find("1 earlier files not fetched"), std::string::npos) << quiet_.text_;

  server_.files.clear();
  write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
  index = run();
  EXPECT_TRUE(index.releases.empty());
  EXPECT_TRUE(index.files["bin/app"].patches.empty());
}

// The published manifest names the releases before it: patches come from
// each, newest first, as far back as the setting says.
TEST_F(PatchStepTest, EarlierReleasesAsFarBackAsSet) {
  std::map<std::string, std::string> older = {{"bin/app", "\x7f" "ELF" + code_.substr(100)}, {"same.txt", "old"}};
  server_.files[kArea + "App-0.9-Linux/" + kManifest] = manifest("0.9", older);
  for (const auto& [path, data] : older) server_.files[kArea + "App-0.9-Linux/" + path] = data;
  delta::Index listed;
  listed.releases = {{"0.9", "App-0.9-Linux"}};
  server_.files[kArea + kManifest] = delta::with_index(manifest("1.0", old_), listed);
  for (int releases : {3, 1}) {
    SCOPED_TRACE(releases);
    write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
    PatchStep step{dir_ + "/stage", kManifest, "App-1.1-Linux", kArea, releases, dir_ + "/cache"};
    make_patches(step, server_);
    rapidjson::Document doc;
    parse_json(read_text_file(dir_ + "/stage/" + kManifest), doc);
    delta::Index index = delta::parse_index(doc);
    ASSERT_EQ(index.releases.size(), static_cast<size_t>(releases == 3 ? 2 : 1));
    EXPECT_EQ(index.releases[0].version, "1.0");
    std::vector<std::string> bases;
    for (const delta::PatchRef& p : index.files["bin/app"].patches) bases.push_back(p.base);
    std::vector<std::string> want{sha256_hex(old_["bin/app"])};
    if (releases == 3) want.push_back(sha256_hex(older["bin/app"]));
    EXPECT_EQ(bases, want);
    // A patch larger than the file it makes is not kept.
    EXPECT_TRUE(index.files["same.txt"].patches.empty());
  }
}

// A library that changed all through (a new major version) makes the
// difference search run past its budget: the step says so and falls back to
// zstd's patch mode where its window is allowed, else to the compressed copy;
// either way the release it stages makes the new file.
TEST_F(PatchStepTest, DifferOverBudgetFallsBack) {
  std::mt19937 rng(5);
  std::string unrelated;
  for (int i = 0; i < (2 << 20); ++i) unrelated.push_back(static_cast<char>('a' + rng() % 16));
  struct Case {
    const char* name;
    std::string new_app;
    unsigned max_zstd_window_log;
    const char* says;
    bool patched;
  };
  const Case cases[] = {
      {"unrelated, no zstd window", "\x7f" "ELF" + unrelated, 20, "the compressed copy serves", false},
      {"zstd's patch mode", "\x7f" "ELF" + code_.substr(0, 500) + "inserted" + code_.substr(500), 27,
       "trying zstd's patch mode", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quiet_.text_.clear();
    write_file(dir_ + "/stage/App-1.1-Linux/bin/app", c.new_app);
    new_["bin/app"] = c.new_app;
    write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
    PatchStep step{dir_ + "/stage", kManifest, "App-1.1-Linux", kArea, 3, dir_ + "/cache"};
    step.diff_budget.work_per_byte = 1;
    step.diff_budget.min_work = 0;
    step.max_zstd_window_log = c.max_zstd_window_log;
    make_patches(step, server_);
    EXPECT_NE(quiet_.text_.find("bin/app: difference search over its work budget, " + std::string(c.says)),
              std::string::npos)
        << quiet_.text_;
    rapidjson::Document doc;
    parse_json(read_text_file(dir_ + "/stage/" + kManifest), doc);
    delta::Index index = delta::parse_index(doc);
    const delta::FileDelta& app = index.files["bin/app"];
    ASSERT_TRUE(app.compressed);
    delta::decompress_file(dir_ + "/stage/" + app.compressed->path, dir_ + "/out", c.new_app.size());
    EXPECT_EQ(read_file(dir_ + "/out"), c.new_app);
    ASSERT_EQ(app.patches.size(), c.patched ? 1u : 0u);
    if (!c.patched) continue;
    EXPECT_NE(app.patches[0].path.find(".zdiff"), std::string::npos);
    write_file(dir_ + "/old", old_["bin/app"]);
    delta::apply_patch(dir_ + "/old", dir_ + "/stage/" + app.patches[0].path, dir_ + "/out");
    EXPECT_EQ(read_file(dir_ + "/out"), c.new_app);
  }
}

// A compressed copy is made only where it pays (not for a tiny file, not
// for data that doesn't shrink), and kept in the cache: a publish run again
// takes it from there, frames and all, instead of compressing anew.
TEST_F(PatchStepTest, CompressedCopiesWhereTheyPayKeptInTheCache) {
  std::mt19937 rng(7);
  std::string random(300000, '\0'), text;
  for (char& c : random) c = static_cast<char>(rng());
  while (text.size() < (9u << 20)) text += "line " + std::to_string(text.size() % 977) + " of a text file\n";
  new_ = {{"tiny.txt", std::string(1000, 't')}, {"random.bin", random}, {"big.txt", text},
          {"new.txt", std::string(100000, 'n')}};
  remove_tree(dir_ + "/stage/App-1.1-Linux");
  make_dirs(dir_ + "/stage/App-1.1-Linux");
  for (const auto& [path, data] : new_) write_file(dir_ + "/stage/App-1.1-Linux/" + path, data);
  server_.files.clear();

  std::map<std::string, delta::CompressedRef> first;
  for (const char* says : {"compressed 2 files: ", "compressed 0 files: "}) {
    SCOPED_TRACE(says);
    quiet_.text_.clear();
    remove_tree_noexcept(dir_ + "/stage/delta");
    write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
    delta::Index index = run();
    EXPECT_NE(quiet_.text_.find(says), std::string::npos) << quiet_.text_;
    EXPECT_NE(quiet_.text_.find("1 that do not shrink left plain, 1 under 65536 bytes left plain"),
              std::string::npos) << quiet_.text_;
    EXPECT_FALSE(index.files["tiny.txt"].compressed);
    EXPECT_FALSE(index.files["random.bin"].compressed);
    for (const char* path : {"big.txt", "new.txt"}) {
      ASSERT_TRUE(index.files[path].compressed) << path;
      const delta::CompressedRef& c = *index.files[path].compressed;
      if (first.count(path)) {
        EXPECT_EQ(c.frames, first[path].frames);
        EXPECT_EQ(c.size, first[path].size);
      }
      first[path] = c;
      delta::decompress_file(dir_ + "/stage/" + c.path, dir_ + "/out", new_[path].size());
      EXPECT_EQ(read_file(dir_ + "/out"), new_[path]) << path;
    }
    EXPECT_EQ(index.files["big.txt"].compressed->frames.size(), (text.size() + 1048575) / 1048576);
  }
  EXPECT_NE(quiet_.text_.find("2 more from the cache"), std::string::npos) << quiet_.text_;

  // A damaged cache entry is not used: the copy is made again.
  const std::string sha = sha256_hex(new_["new.txt"]);
  write_file(dir_ + "/cache/compressed/" + sha + ".zst", "short");
  remove_tree_noexcept(dir_ + "/stage/delta");
  write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
  quiet_.text_.clear();
  delta::Index index = run();
  EXPECT_NE(quiet_.text_.find("compressed 1 files: "), std::string::npos) << quiet_.text_;
  delta::decompress_file(dir_ + "/stage/" + index.files["new.txt"].compressed->path, dir_ + "/out", new_["new.txt"].size());
  EXPECT_EQ(read_file(dir_ + "/out"), new_["new.txt"]);

  // Copies made at a lower level than asked for are made again.
  remove_tree_noexcept(dir_ + "/stage/delta");
  write_file(dir_ + "/stage/" + kManifest, manifest("1.1", new_));
  quiet_.text_.clear();
  PatchStep step{dir_ + "/stage", kManifest, "App-1.1-Linux", kArea, 3, dir_ + "/cache"};
  step.compress_level = 12;
  make_patches(step, server_);
  EXPECT_NE(quiet_.text_.find("compressed 2 files: "), std::string::npos) << quiet_.text_;
}

void set_mtime(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Past its limit the cache loses the files used least recently, a
// compressed copy together with its .info, never what the current publish
// used; files that are not the cache's own stay.
TEST_F(PatchStepTest, CacheStaysUnderItsLimit) {
  const std::string cache = dir_ + "/cache";
  make_dirs(cache + "/compressed");
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  write_file(cache + "/" + a, std::string(1000, 'a'));
  write_file(cache + "/compressed/" + b + ".zst", std::string(1000, 'b'));
  write_file(cache + "/compressed/" + b + ".info", "3 1000\n");
  write_file(cache + "/" + c, std::string(1000, 'c'));
  write_file(cache + "/notes.txt", "mine");
  set_mtime(cache + "/" + a, 1000);
  set_mtime(cache + "/compressed/" + b + ".zst", 2000);
  set_mtime(cache + "/compressed/" + b + ".info", 2000);
  set_mtime(cache + "/" + c, 3000);

  // Oldest first, skipping the kept one: a is kept, b (both files) goes,
  // and then c is the only one left to bring it under 1500 bytes.
  EXPECT_EQ(prune_release_cache(cache, 1500, {cache + "/" + a}), 1007u + 1000u);
  EXPECT_TRUE(is_file(cache + "/" + a));
  EXPECT_FALSE(path_exists(cache + "/compressed/" + b + ".zst"));
  EXPECT_FALSE(path_exists(cache + "/compressed/" + b + ".info"));
  EXPECT_FALSE(path_exists(cache + "/" + c));
  EXPECT_EQ(prune_release_cache(cache, 1000, {}), 0u);

  // A publish with a small limit keeps only the base and the copies it used.
  PatchStep step{dir_ + "/stage", kManifest, "App-1.1-Linux", kArea, 3, cache};
  step.cache_limit_bytes = 1;
  make_patches(step, server_);
  EXPECT_FALSE(path_exists(cache + "/" + a));
  EXPECT_TRUE(is_file(cache + "/" + sha256_hex(old_["bin/app"])));
  EXPECT_TRUE(is_file(cache + "/compressed/" + sha256_hex(new_["new.txt"]) + ".zst"));
  EXPECT_EQ(read_file(cache + "/notes.txt"), "mine");
  EXPECT_NE(quiet_.text_.find("used least recently"), std::string::npos) << quiet_.text_;
}

}  // namespace
}  // namespace tesmor::publish
