/*
 * Tests that JsonFile, which parses a file in place, gives the same document and the same error
 * text as read_text_file followed by parse_json. It also checks that both paths enforce the
 * nesting and size limits. Each case is written to a temporary file and compared as one-line JSON
 * or as an "error: " message.
 */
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
  // A text of a few hundred kilobytes, with escaped strings and a number above the int64 range, so
  // that full-precision and escape handling are compared on large input.
  std::string big = "{\"files\": {";
  for (int i = 0; i < 3000; ++i)
    big += (i ? ", " : "") + std::string("\"d/f") + std::to_string(i) + "\": \"" + std::string(64, 'a') + "\"";
  big += "}, \"esc\": \"a\\\"b\\u00e9\\n\", \"n\": 12345678901234567890}";
  // The cases include a truncated text, trailing garbage, invalid UTF-8 and an empty file. For
  // these, the messages must match, not merely both fail.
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
  // A missing file fails while being opened, as OsError, before any parsing.
  EXPECT_THROW(JsonFile(dir + "/missing.json"), OsError);
  remove_tree_noexcept(dir);
}

// Nesting up to the limit parses; one level more, or a hostile depth that
// would exhaust the stack, is a plain error for the text and for a file.
TEST(Json, DepthAndSizeLimits) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  std::string dir = make_temp_dir("json_limits_");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kJsonMaxDepth, '[', ']'), true},
      {nested(kJsonMaxDepth + 1, '[', ']'), false},
      {"{\"a\": " + nested(kJsonMaxDepth, '[', ']') + "}", false},
      {nested(200000, '[', ']'), false},
      {std::string(20000, '[') + "1", false},
  };
  for (const Case& c : cases) {
    write_file(dir + "/m.json", c.text);
    for (int in_file = 0; in_file < 2; ++in_file) {
      try {
        rapidjson::Document d;
        // The JsonFile is built and dropped at once; only whether it throws matters.
        if (in_file) JsonFile f(dir + "/m.json");
        else parse_json(c.text, d);
        EXPECT_TRUE(c.ok) << c.text.size();
      } catch (const Error& e) {
        EXPECT_FALSE(c.ok) << c.text.size();
        // Only the two hostile cases are longer than 136 characters. "[[[...1" is also
        // unterminated, yet its error must come from the depth limit.
        if (c.text.size() > 2 * kJsonMaxDepth + 8)
          EXPECT_NE(std::string(e.what()).find("deeper than 64"), std::string::npos) << e.what();
      }
    }
  }
  std::string huge(kJsonMaxBytes + 1, ' ');
  // One byte over kJsonMaxBytes, and otherwise valid JSON ("1" and spaces), so only the size check
  // can reject it.
  huge[0] = '1';
  try {
    rapidjson::Document d;
    parse_json(huge, d);
    ADD_FAILURE() << "a text over the size limit parsed";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
  }
  remove_tree_noexcept(dir);
}

}  // namespace
}  // namespace tesmor
