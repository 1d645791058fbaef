// JSON text forms used by the system's files, over RapidJSON (which keeps
// object members in insertion order).
#pragma once
#include <rapidjson/document.h>

#include <cstddef>
#include <memory>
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
// Its length in characters, counted without writing it.
size_t line_json_chars(const rapidjson::Value& v);

// Limits of every parse: nesting depth (objects and arrays) and text size.
// Deeper or larger input is an Error, like any other malformed text.
constexpr unsigned kJsonMaxDepth = 64;
constexpr size_t kJsonMaxBytes = size_t{64} << 20;

// Parses UTF-8 JSON text; throws Error with a readable message on failure.
void parse_json(std::string_view text, rapidjson::Document& doc);

// A JSON file parsed in place, for large manifests: the document's strings
// point into the file's text, which lives as long as this object, and the
// memory for the text and the document is mapped and filled in one call each
// instead of one page fault per page. Throws what read_text_file and
// parse_json throw.
class JsonFile {
 public:
  explicit JsonFile(const std::string& path);
  rapidjson::Document& doc() { return *doc_; }

 private:
  // Private anonymous memory, populated when mapped.
  class Region {
   public:
    explicit Region(size_t size = 0);
    ~Region();
    Region(Region&& o) noexcept;
    Region& operator=(Region&& o) noexcept;
    char* data() const { return static_cast<char*>(at_); }
    size_t size() const { return size_; }

   private:
    void* at_ = nullptr;
    size_t size_ = 0;
  };
  // Destroyed in reverse order: the document before the memory it uses.
  Region text_, pool_;
  std::unique_ptr<rapidjson::MemoryPoolAllocator<>> allocator_;
  std::unique_ptr<rapidjson::Document> doc_;
};

// A string member of an object, or "" when obj is not an object or the member
// is missing or not a string.
std::string string_member(const rapidjson::Value& obj, const char* key);

// The member key of obj when obj is an object and that member is an object
// too; nullptr otherwise.
const rapidjson::Value* object_member(const rapidjson::Value& obj, const char* key);

// Python's type name of a JSON value: dict, list, str, int, float, bool, NoneType.
const char* json_type_name(const rapidjson::Value& v);

}  // namespace tesmor
