#include "core/json.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include <rapidjson/error/en.h>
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
  // Room for the NUL the in-place parser stops at; a file that grew since its
  // size was read moves to a bigger region.
  text_ = Region(size + 4096);
  size_t got = 0;
  for (;;) {
    got += f.read(text_.data() + got, text_.size() - 1 - got);
    if (got < text_.size() - 1) break;  // read() only stops short at the end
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
  doc_ = std::make_unique<rapidjson::Document>(allocator_.get(), got / 2 + 1024);
  // The text ends at its first NUL, as it does for parse_json.
  doc_->ParseInsitu<rapidjson::kParseFullPrecisionFlag>(text_.data());
  check_parsed(*doc_);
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

}  // namespace tesmor
