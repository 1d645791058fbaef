/*
 * Round-trip and rejection tests for the delta index. The first test writes an index into a small
 * manifest, checks that the original members keep their text, reads the index back, and rewrites
 * it. The second test surrounds each bad patch with a valid patch, a compressed entry whose frames
 * do not add up to its size, and one bad release folder. It then checks that only the bad parts
 * are dropped.
 */
#include "delta/index.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace tesmor::delta {
namespace {

// Three distinct lower-case 64-digit hex strings, valid wherever a SHA-256 is required.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// The index goes in after the plain members, which stay as they were, and
// reads back the same.
TEST(IndexTest, WrittenAfterThePlainMembersAndReadBack) {
  std::string manifest = "{\n  \"app_name\": \"App\",\n  \"version\": \"2\",\n  \"files\": {\n    \"x\": \"" + kB + "\"\n  }\n}";
  Index index;
  index.releases = {{"1", "App-1-Linux"}};
  index.files["x"].compressed = CompressedRef{compressed_object_path(kB), 30, {10, 20}};
  index.files["x"].patches.push_back({kA, patch_object_path(kA, kB, "sdiff"), 7, kC});
  std::string text = with_index(manifest, index);
  // The manifest ends in "\n}", so everything before that must be unchanged and the new member
  // must start only after the last original member.
  EXPECT_EQ(text.substr(0, manifest.size() - 2), manifest.substr(0, manifest.size() - 2));
  rapidjson::Document doc;
  parse_json(text, doc);
  Index back = parse_index(doc);
  ASSERT_EQ(back.releases.size(), 1u);
  EXPECT_EQ(back.releases[0].folder, "App-1-Linux");
  ASSERT_TRUE(back.files["x"].compressed);
  EXPECT_EQ(back.files["x"].compressed->frames, (std::vector<uint64_t>{10, 20}));
  ASSERT_EQ(back.files["x"].patches.size(), 1u);
  EXPECT_EQ(back.files["x"].patches[0].path, "delta/" + kA + "-" + kB + ".sdiff");
  // Written again, it replaces the old member instead of adding one.
  EXPECT_EQ(with_index(text, back), text);
}

// Entries that break a rule are dropped, each alone.
TEST(IndexTest, BadEntriesAreDropped) {
  struct Case {
    const char* name;
    std::string patch;
  } cases[] = {
      {"path leaves the folder", R"({"base":")" + kA + R"(","path":"delta/../)" + kA + R"(.zst","size":1,"sha256":")" + kC + "\"}"},
      {"path of a compressed file", R"({"base":")" + kA + R"(","path":"delta/)" + kA + R"(.zst","size":1,"sha256":")" + kC + "\"}"},
      {"upper-case base", R"({"base":")" + std::string(64, 'A') + R"(","path":"delta/)" + kA + "-" + kB + R"(.bdiff","size":1,"sha256":")" + kC + "\"}"},
      {"size too large", R"({"base":")" + kA + R"(","path":"delta/)" + kA + "-" + kB + R"(.bdiff","size":2000000000000,"sha256":")" + kC + "\"}"},
      {"negative size", R"({"base":")" + kA + R"(","path":"delta/)" + kA + "-" + kB + R"(.bdiff","size":-1,"sha256":")" + kC + "\"}"},
      {"not an object", "3"},
      // How a client skips a kind of patch made after it.
      {"a kind this client does not know", R"({"base":")" + kA + R"(","path":"delta/)" + kA + "-" + kB + R"(.xdiff","size":1,"sha256":")" + kC + "\"}"},
  };
  // The valid patch that each case is paired with. Its size of 5 marks it in the checks below.
  std::string good = R"({"base":")" + kA + R"(","path":"delta/)" + kA + "-" + kB + R"(.zdiff","size":5,"sha256":")" + kC + "\"}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "../x" release is refused by the folder check, and "A-1-Linux" is kept. The frames [10,
    // 10] against size 30 must drop the compressed entry.
    std::string text = R"({"files":{},"delta":{"format":1,"releases":[{"version":"1","folder":"../x"},{"version":"1","folder":"A-1-Linux"}],"files":{"x":{"patches":[)" +
                       c.patch + "," + good + R"(],"compressed":{"path":"delta/)" + kB + R"(.zst","size":30,"frames":[10,10]}}}}})";
    rapidjson::Document doc;
    parse_json(text, doc);
    Index index = parse_index(doc);
    // Exactly one patch remains: each bad case is refused on its own without taking the valid one
    // with it. For example, 2000000000000 is above the 2^40 limit, and "delta/../" fails the fixed
    // path length.
    ASSERT_EQ(index.files["x"].patches.size(), 1u);
    EXPECT_EQ(index.files["x"].patches[0].size, 5u);
    EXPECT_FALSE(index.files["x"].compressed) << "frames that do not add up to the size";
    ASSERT_EQ(index.releases.size(), 1u);
    EXPECT_EQ(index.releases[0].folder, "A-1-Linux");
  }
  rapidjson::Document other;
  parse_json(R"({"files":{},"delta":{"format":2,"files":{"x":{"patches":[)" + good + "]}}}}", other);
  EXPECT_TRUE(parse_index(other).files.empty()) << "a later format is not guessed at";
}

}  // namespace
}  // namespace tesmor::delta
