#include "core/json.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/fs.h"

namespace tesmor {
namespace {

// A file parsed in place reads like the text parsed by parse_json, and fails
// with the same messages.
TEST(JsonFile, SameDocumentAndErrorsAsParsingTheText) {
  std::string dir = make_temp_dir("json_file_");
  std::string big = "{\"files\": {";
  for (int i = 0; i < 3000; ++i)
    big += (i ? ", " : "") + std::string("\"d/f") + std::to_string(i) + "\": \"" + std::string(64, 'a') + "\"";
  big += "}, \"esc\": \"a\\\"b\\u00e9\\n\", \"n\": 12345678901234567890}";
  const char* cases[] = {"{}", "[1, 2.5, null]", "{\"a\": \"caf\xc3\xa9\"}", "{\"a\": ", "{} x",
                         "{\"a\": \"\xff\"}", ""};
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  texts.push_back(big);
  for (const std::string& text : texts) {
    write_file(dir + "/m.json", text);
    std::string expected, got;
    try {
      std::string read = read_text_file(dir + "/m.json");
      rapidjson::Document d;
      parse_json(read, d);
      expected = to_line_json(d);
    } catch (const Error& e) {
      expected = std::string("error: ") + e.what();
    }
    try {
      JsonFile f(dir + "/m.json");
      got = to_line_json(f.doc());
    } catch (const Error& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, expected) << text.substr(0, 40);
  }
  EXPECT_THROW(JsonFile(dir + "/missing.json"), OsError);
  remove_tree_noexcept(dir);
}

}  // namespace
}  // namespace tesmor
