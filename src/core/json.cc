#include "core/json.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/utf8.h"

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

// A document that refuses to open a 65th level of nesting while it is being
// built: the reader recurses once per level, so this also bounds its stack
// use, and nothing built from the document recurses deeper than that. (As the
// reader's handler itself it costs nothing measurable on large manifests.)
class LimitedDocument : public rapidjson::Document {
 public:
  using rapidjson::Document::Document;

  bool StartObject() { return enter() && rapidjson::Document::StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    --depth_;
    return rapidjson::Document::EndObject(n);
  }
  bool StartArray() { return enter() && rapidjson::Document::StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return rapidjson::Document::EndArray(n);
  }

  // Parses from stream (a MemoryStream-based one, or an InsituStringStream
  // for text that may be changed in place); throws Error.
  template <unsigned Flags, typename Stream>
  void parse(Stream& stream) {
    rapidjson::ParseResult result;
    auto generate = [&](rapidjson::Document&) {
      rapidjson::Reader reader;
      result = reader.Parse<Flags | rapidjson::kParseFullPrecisionFlag>(stream, *this);
      return !result.IsError();
    };
    SetNull();
    depth_ = 0;
    exceeded_ = false;
    Populate(generate);
    if (exceeded_)
      throw Error("JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels (offset " +
                  std::to_string(result.Offset()) + ")");
    if (result.IsError())
      throw Error(std::string(rapidjson::GetParseError_En(result.Code())) + " (offset " +
                  std::to_string(result.Offset()) + ")");
  }

 private:
  bool enter() {
    if (++depth_ <= kJsonMaxDepth) return true;
    exceeded_ = true;
    return false;
  }
  unsigned depth_ = 0;
  bool exceeded_ = false;
};

void check_size(size_t size) {
  if (size > kJsonMaxBytes)
    throw Error("JSON document too large: " + std::to_string(size) + " bytes (at most " +
                std::to_string(kJsonMaxBytes) + ")");
}

}  // namespace

void parse_json(std::string_view text, rapidjson::Document& doc) {
  check_size(text.size());
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  LimitedDocument parsed;
  parsed.parse<rapidjson::kParseDefaultFlags>(is);
  doc.Swap(parsed);
}

JsonFile::Region::Region(size_t size) {
  if (!size) return;
  at_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
               -1, 0);
  if (at_ == MAP_FAILED) {
    at_ = nullptr;
    throw std::bad_alloc();
  }
  size_ = size;
}

JsonFile::Region::~Region() {
  if (at_) ::munmap(at_, size_);
}

JsonFile::Region::Region(Region&& o) noexcept : at_(o.at_), size_(o.size_) {
  o.at_ = nullptr;
  o.size_ = 0;
}

JsonFile::Region& JsonFile::Region::operator=(Region&& o) noexcept {
  if (this != &o) {
    if (at_) ::munmap(at_, size_);
    at_ = o.at_;
    size_ = o.size_;
    o.at_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

JsonFile::JsonFile(const std::string& path) {
  uint64_t size = 0;
  File f = File::open_read(path, &size);
  check_size(size);
  // Room for the NUL the in-place parser stops at; a file that grew since its
  // size was read moves to a bigger region.
  text_ = Region(size + 4096);
  size_t got = 0;
  for (;;) {
    got += f.read(text_.data() + got, text_.size() - 1 - got);
    if (got < text_.size() - 1) break;  // read() only stops short at the end
    check_size(got);
    Region bigger(text_.size() * 2);
    std::memcpy(bigger.data(), text_.data(), got);
    text_ = std::move(bigger);
  }
  text_.data()[got] = '\0';
  require_utf8(std::string_view(text_.data(), got));
  // A manifest's members take about a third of its text's size; beyond what
  // is mapped here the allocator takes memory as usual.
  pool_ = Region(got / 2 + 4096);
  allocator_ = std::make_unique<rapidjson::MemoryPoolAllocator<>>(pool_.data(), pool_.size());
  LimitedDocument parsed(allocator_.get(), got / 2 + 1024);
  // The text ends at its first NUL, as it does for parse_json.
  rapidjson::InsituStringStream is(text_.data());
  parsed.parse<rapidjson::kParseInsituFlag>(is);
  doc_ = std::make_unique<rapidjson::Document>(allocator_.get());
  doc_->Swap(parsed);
}

const rapidjson::Value* object_member(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsObject() ? &it->value : nullptr;
}

std::string string_member(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return "";
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || !it->value.IsString()) return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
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

size_t line_json_chars(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kObjectType: {
      size_t n = 2 + (v.MemberCount() ? 4 * v.MemberCount() - 2 : 0);
      for (auto& m : v.GetObject()) n += line_json_chars(m.name) + line_json_chars(m.value);
      return n;
    }
    case rapidjson::kArrayType: {
      size_t n = 2 + (v.Size() ? 2 * v.Size() - 2 : 0);
      for (auto& e : v.GetArray()) n += line_json_chars(e);
      return n;
    }
    case rapidjson::kStringType: {
      size_t n = 2;
      const char* s = v.GetString();
      for (size_t i = 0, len = v.GetStringLength(); i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else if ((c & 0xC0) != 0x80) n += 1;
      }
      return n;
    }
    default:
      return utf8_length(to_line_json(v));
  }
}

}  // namespace tesmor
