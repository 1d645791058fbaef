// Shell-style wildcard matching of a whole string, with the rules of Python's
// fnmatch: "*" matches any run of characters including "/", "?" one character,
// "[...]" / "[!...]" a set; a backslash is an ordinary character and a leading
// dot is not special. Case-insensitive on Windows only.
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmor {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  bool match(std::string_view name) const;

 private:
  struct Token {
    enum Kind : uint8_t { kLiteral, kAny, kStar, kSet } kind;
    bool negate = false;
    uint32_t ch = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool matches(uint32_t c) const;
  };
  std::vector<Token> toks_;
};

inline bool fnmatch(std::string_view name, std::string_view pattern) {
  return GlobPattern(pattern).match(name);
}

}  // namespace tesmor
