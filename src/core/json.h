// JSON text forms used by the system's files, over RapidJSON (which keeps
// object members in insertion order).
#pragma once
#include <rapidjson/document.h>

#include <string>
#include <string_view>

namespace tesmor {

// Two-space indentation, one member or element per line, ": " after keys,
// non-ASCII characters as themselves, no final newline; "{}" for an empty
// object.
std::string to_pretty_json(const rapidjson::Value& v);

// One line with ", " between items and ": " after keys (Python's json.dumps
// defaults with ensure_ascii off).
std::string to_line_json(const rapidjson::Value& v);

// Parses UTF-8 JSON text; throws Error with a readable message on failure.
void parse_json(std::string_view text, rapidjson::Document& doc);
// The same, parsing in place: the document's strings point into text (which
// the parser rewrites), so text must outlive every use of the document.
// Saves copying every string of a large manifest.
void parse_json_in_place(std::string& text, rapidjson::Document& doc);

// Python's type name of a JSON value: dict, list, str, int, float, bool, NoneType.
const char* json_type_name(const rapidjson::Value& v);

}  // namespace tesmor
