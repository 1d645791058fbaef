/*
 * Tests how compute_plan builds a plan against a real temporary application folder: which paths
 * are downloaded and in what order, which local-only paths are deleted, how block entries become
 * block lists, the one-way compare, and which installed things may be hashed at all. The fixture
 * parses each manifest into members and runs the plan over files written with put. Smaller checks
 * follow for platform names, update URLs, safe manifest paths, the one-line JSON size and shell
 * escaping.
 */
#include "update/diff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "core/fs.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "update/check.h"
#include "update/script.h"
#include "update/installation.h"
#include "update/platform.h"

namespace tesmor::update {
namespace {

// The application folder is base_/app, so anything written to base_ lies just outside it.
class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir("diff_test_");
    dir_ = base_ + "/app";
    make_dirs(dir_);
    // Gives "../outside.txt" a real file, so the safe-path check, and not the is_regular check
    // after it, is what keeps that path from deletion.
    write_file(base_ + "/outside.txt", "x");
  }
  void TearDown() override { remove_tree_noexcept(base_); }
  // Creates parent folders first, so nested paths such as "plugins/x/logs/a.txt" can be written
  // directly.
  void put(const std::string& rel, const std::string& data) {
    std::string p = dir_ + "/" + rel;
    make_dirs(dir_name(p));
    write_file(p, data);
  }
  // local is a whole manifest, while remote_files is only the remote "files" object, which is what
  // compute_plan takes.
  Plan plan(const std::string& local, const std::string& remote_files,
            const std::vector<std::string>& patterns = {}) {
    parse_json(local, local_);
    parse_json(remote_files, remote_);
    return compute_plan(dir_, local_, remote_, patterns);
  }
  std::string base_, dir_;
  rapidjson::Document local_, remote_;
};

// The remote "files" is empty, so the key counts differ and every local path goes through the
// delete filters. Each kept path is stopped by one of them: a dbs, logs or __pycache__ folder at
// any depth, a bookkeeping name, the "*.tmp" pattern, or the safe-path check. "gone-already.txt"
// is dropped because no regular file exists for it.
TEST_F(DiffTest, ProtectedLocalOnlyPathsAreNeverDeleted) {
  const char* kept[] = {"logs/app.log", "plugins/x/logs/a.txt", "data/__pycache__/m.pyc",
                        "dbs/db.sqlite3", "update.sh", "manifest--App-macos-arm64.json",
                        "manifest.json", "ignored.tmp", "../outside.txt"};
  std::string local = "{\"version\": \"1\", \"files\": {";
  for (const char* k : kept) {
    if (k[0] != '.') put(k, "x");  // "../outside.txt" exists beside the folder
    local += std::string("\"") + k + "\": \"h\", ";
  }
  put("plugins/x/catalog.txt", "x");
  local += "\"plugins/x/catalog.txt\": \"h\", \"gone-already.txt\": \"h\"}}";
  Plan p = plan(local, "{}", {"*.tmp"});
  EXPECT_TRUE(p.to_download.empty());
  EXPECT_EQ(p.to_delete, std::vector<std::string>{"plugins/x/catalog.txt"});
}

// Remote keys come in a different order, so the set path runs: common paths in remote order, then
// remote-only ones. "folder.txt" is a directory and is fetched even though its expected hash is
// that of empty content. "nohash.txt" is remote-only, so it becomes a whole item despite its
// blocks.
TEST_F(DiffTest, CommonPathsFirstThenRemoteOnly) {
  put("same.txt", "same");
  put("changed.txt", "old");
  put("sub/same.txt", "same");
  make_dirs(dir_ + "/folder.txt");
  std::string same = sha256_hex("same");
  Plan p = plan(R"({"files": {"same.txt": "", "changed.txt": "", "missing.txt": "", "folder.txt": "", "sub/same.txt": ""}})",
                R"({"new.txt": "aa", "same.txt": ")" + same +
                    R"(", "changed.txt": "bb", "missing.txt": "cc", "folder.txt": ")" + sha256_hex("") +
                    R"(", "sub/same.txt": ")" + same + R"(", "nohash.txt": {"blocks": []}})");
  ASSERT_EQ(p.to_download.size(), 5u);
  EXPECT_EQ(p.to_download[0].path, "changed.txt");
  EXPECT_EQ(p.to_download[1].path, "missing.txt");
  EXPECT_EQ(p.to_download[2].path, "folder.txt");
  EXPECT_EQ(p.to_download[3].path, "new.txt");
  EXPECT_EQ(p.to_download[4].path, "nohash.txt");
  EXPECT_EQ(p.to_download[0].sha256, std::optional<std::string>("bb"));
  EXPECT_FALSE(p.to_download[0].has_blocks);
}

TEST_F(DiffTest, BlockEntries) {
  // 25 bytes in blocks of 10 hash to three local blocks ("a"x10, "b"x10, "c"x5). Against four
  // remote blocks, 0 and 2 match, 1 ("x") differs and 3 has no local counterpart, which gives {1,
  // 3}.
  put("big.bin", std::string(10, 'a') + std::string(10, 'b') + std::string(5, 'c'));
  std::string a = sha256_hex(std::string(10, 'a'));
  // Remote: block 1 differs and a fourth block is new.
  Plan p = plan(R"({"files": {"big.bin": ""}})",
                R"({"big.bin": {"size": 40, "sha256": "w", "block_size": 10, "blocks": [")" + a +
                    R"(", "x", ")" + sha256_hex(std::string(5, 'c')) + R"(", "y"]}})");
  ASSERT_EQ(p.to_download.size(), 1u);
  const DownloadItem& it = p.to_download[0];
  EXPECT_TRUE(it.has_blocks);
  EXPECT_EQ(it.blocks, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(it.block_size, 10u);
  EXPECT_EQ(it.size, std::optional<uint64_t>(40));
  // Matching blocks but extra local blocks: an item with no blocks (whole file).
  p = plan(R"({"files": {"big.bin": ""}})",
           R"({"big.bin": {"sha256": "w", "block_size": 10, "blocks": [")" + a + R"("]}})");
  // One remote block against three local ones: the counts differ, so the item is kept, but the
  // only remote index matches. The block list is therefore empty, and size stays unset because the
  // entry has no "size".
  ASSERT_EQ(p.to_download.size(), 1u);
  EXPECT_TRUE(p.to_download[0].has_blocks && p.to_download[0].blocks.empty());
  EXPECT_FALSE(p.to_download[0].size.has_value());
}

// With no local "files", every remote entry is compared by whole-file hash, block entries
// included. So big.bin, whose hash is "w", is fetched whole and other.txt matches. Nothing is
// deleted.
TEST_F(DiffTest, OneWayCompareWithoutLocalFiles) {
  put("big.bin", "content");
  put("other.txt", "content");
  Plan p = plan(R"({"version": "1"})",
                R"({"big.bin": {"sha256": "w", "block_size": 4, "blocks": ["q"]}, "other.txt": ")" +
                    sha256_hex("content") + R"("})");
  EXPECT_TRUE(p.one_way);
  ASSERT_EQ(p.to_download.size(), 1u);
  EXPECT_EQ(p.to_download[0].path, "big.bin");
  EXPECT_FALSE(p.to_download[0].has_blocks);
  EXPECT_TRUE(p.to_delete.empty());
}

TEST_F(DiffTest, OnlyRegularFilesOrLinksToThemAreHashed) {
  std::string empty = sha256_hex(""), body = sha256_hex("body"), upper = body;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string large(200000, 'L'), piece(65536, 'P'), piece_and_one(65537, 'Q');
  put("a/file.txt", "body");
  put("a/piece.bin", piece);
  put("a/piece1.bin", piece_and_one);
  put("a/empty.txt", "");
  put("a/large.bin", large);
  put("b/other.txt", "body");
  ASSERT_EQ(::symlink("file.txt", (dir_ + "/a/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (dir_ + "/a/link-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/a/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/a/fifo").c_str(), 0644), 0);
  // A pipe with a writer and the right bytes waiting in it is still no file.
  ASSERT_EQ(::mkfifo((dir_ + "/a/full-fifo").c_str(), 0644), 0);
  // Opening a FIFO read-write does not wait for a reader on Linux, so the write completes and
  // "body" sits in the pipe while the plan runs.
  int writer = ::open((dir_ + "/a/full-fifo").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "body", 4), 4);
  make_dirs(dir_ + "/a/folder");
  // Each path's expected hash is what the installed thing would hash to if
  // it were read: only regular files (or links to them) may match. "a/" is
  // met again after "b/", and an upper-case hash is a different text.
  std::string files = R"({"a/file.txt": ")" + body + R"(", "a/empty.txt": ")" + empty +
                      R"(", "a/large.bin": ")" + sha256_hex(large) +
                      R"(", "a/piece.bin": ")" + sha256_hex(piece) +
                      R"(", "a/piece1.bin": ")" + sha256_hex(piece_and_one) +
                      R"(", "a/full-fifo": ")" + body + R"(", "b/other.txt": ")" + body +
                      R"(", "a/link.txt": ")" + body + R"(", "a/fifo": ")" + empty +
                      R"(", "a/link-fifo": ")" + empty + R"(", "a/dangling": ")" + empty +
                      R"(", "a/folder": ")" + empty + R"(", "a/upper.txt": ")" +
                      upper + R"("})";
  put("a/upper.txt", "body");
  // The same object serves as local and remote, so the keys match in order and each path is
  // compared where it stands. Links to FIFOs, dangling links, folders and an upper-case hash must
  // all be fetched.
  Plan p = plan(R"({"files": )" + files + "}", files);
  ::close(writer);
  std::vector<std::string> got;
  for (const DownloadItem& it : p.to_download) got.push_back(it.path);
  EXPECT_EQ(got, (std::vector<std::string>{"a/full-fifo", "a/fifo", "a/link-fifo", "a/dangling", "a/folder",
                                           "a/upper.txt"}));
}

TEST_F(DiffTest, AbsolutePathAndBareNameUseTheirOwnFolders) {
  // A path directly under "/" is joined the way Python joins it; the bare
  // name that follows still lives in the application folder.
  put("y.txt", "body");
  // A path directly under the root that cannot exist, kept unique by the process id. Its
  // empty-content hash does not match, so it alone is planned.
  std::string absent = "/tesmor-diff-test-absent-" + std::to_string(::getpid());
  std::string files = R"({")" + absent + R"(": ")" + sha256_hex("") + R"(", "y.txt": ")" +
                      sha256_hex("body") + R"("})";
  Plan p = plan(R"({"files": )" + files + "}", files);
  std::vector<std::string> got;
  for (const DownloadItem& it : p.to_download) got.push_back(it.path);
  EXPECT_EQ(got, std::vector<std::string>{absent});
}

TEST(UpdateState, PlatformAndUrls) {
  struct Case {
    const char* machine;
    const char* arch;
  } cases[] = {{"AARCH64", "arm64"}, {"arm64", "arm64"}, {"armv7l", "armv7"},
               {"armv8l", "armv7"},  {"x86_64", "x64"},  {"AMD64", "x64"}, {"i686", "x64"}};
  // Machine names are matched without regard to case; armv8l maps to armv7 and i686 to x64.
  for (const Case& c : cases) EXPECT_EQ(platform_for_machine(c.machine).arch, c.arch) << c.machine;
  // Repeated trailing slashes on the base collapse to one, and an empty key yields the "auth/"
  // path.
  EXPECT_EQ(update_url_for("http://h:1///", "K"), "http://h:1/K/media/update/");
  EXPECT_EQ(update_url_for("http://h:1/", ""), "http://h:1/auth/");
}

TEST(UpdateState, SafeManifestPaths) {
  // ".." is rejected only as a whole path component: "a/..b" and "..x" are plain names, and "./a"
  // is accepted.
  for (const char* ok : {"a", "a/b.txt", "a/..b/c", "..x", "./a"}) EXPECT_TRUE(is_safe_manifest_path(ok)) << ok;
  for (const char* bad : {"", "/etc/passwd", "..", "../a", "a/../../b", "a/.."})
    EXPECT_FALSE(is_safe_manifest_path(bad)) << bad;
}

TEST(UpdateCheck, ManifestSizeCountsCharactersOfTheOneLineForm) {
  rapidjson::Document d;
  parse_json(R"({"app_name": "Äpp \"q\" \\ \n\u0001", "n": [1, -2, 3.5, true, null, {}], "files": {"日本/x": "h"}})", d);
  // The computed count must equal the UTF-8 character count of the serialized line, including
  // escapes and non-ASCII keys.
  EXPECT_EQ(line_json_chars(d), utf8_length(to_line_json(d)));
  EXPECT_EQ(utf8_invalid_at("plain ascii text and more"), std::string_view::npos);
  EXPECT_EQ(utf8_invalid_at("caf\xc3\xa9 ok then some ascii"), std::string_view::npos);
  // A two-byte lead byte followed by "(" is not a valid sequence, so a position is reported.
  EXPECT_NE(utf8_invalid_at("12345678\xc3(more ascii after it"), std::string_view::npos);
}

TEST(UpdateScript, PgrepPatternEscapesRegexButKeepsDots) {
  // Regex metacharacters each get two backslashes, while dots and spaces stay as they are;
  // dq_escape puts one backslash before each quote, $, backtick and backslash.
  EXPECT_EQ(pgrep_pattern_escape("/opt/My App (x+1) [v2]/App.bin"),
            "/opt/My App \\\\(x\\\\+1\\\\) \\\\[v2\\\\]/App.bin");
  EXPECT_EQ(dq_escape("a\"$`\\b"), "a\\\"\\$\\`\\\\b");
}

}  // namespace
}  // namespace tesmor::update
