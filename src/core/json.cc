#include "core/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/error.h"

namespace tesmor {

std::string to_pretty_json(const rapidjson::Value& v) {
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  w.SetIndent(' ', 2);
  v.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

static void write_line(const rapidjson::Value& v, std::string& out) {
  switch (v.GetType()) {
    case rapidjson::kObjectType: {
      out += '{';
      bool first = true;
      for (auto& m : v.GetObject()) {
        if (!first) out += ", ";
        first = false;
        write_line(m.name, out);
        out += ": ";
        write_line(m.value, out);
      }
      out += '}';
      break;
    }
    case rapidjson::kArrayType: {
      out += '[';
      bool first = true;
      for (auto& e : v.GetArray()) {
        if (!first) out += ", ";
        first = false;
        write_line(e, out);
      }
      out += ']';
      break;
    }
    default: {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      v.Accept(w);
      out.append(sb.GetString(), sb.GetSize());
    }
  }
}

std::string to_line_json(const rapidjson::Value& v) {
  std::string out;
  write_line(v, out);
  return out;
}

namespace {

void check_parsed(const rapidjson::Document& doc) {
  if (doc.HasParseError()) {
    throw Error(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (offset " +
                std::to_string(doc.GetErrorOffset()) + ")");
  }
}

}  // namespace

void parse_json(std::string_view text, rapidjson::Document& doc) {
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  check_parsed(doc);
}

void parse_json_in_place(std::string& text, rapidjson::Document& doc) {
  // The text ends at its first NUL either way, as it does for parse_json.
  doc.ParseInsitu<rapidjson::kParseFullPrecisionFlag>(text.data());
  check_parsed(doc);
}

const char* json_type_name(const rapidjson::Value& v) {
  if (v.IsObject()) return "dict";
  if (v.IsArray()) return "list";
  if (v.IsString()) return "str";
  if (v.IsBool()) return "bool";
  if (v.IsNull()) return "NoneType";
  if (v.IsInt64() || v.IsUint64()) return "int";
  return "float";
}

}  // namespace tesmor
