#include "core/fnmatch.h"

#include <cstddef>

#include "core/utf8.h"

namespace tesmor {

namespace {

#ifdef _WIN32
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

inline uint32_t fold(uint32_t c) {
  if (kFoldCase && c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return c;
}

// Code point at byte offset i and its length in bytes.
inline uint32_t next_cp(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  *len = utf8_seq_len(c);
  if (i + *len > s.size()) *len = 1;
  return *len == 1 ? c : decode_utf8_at(s, i);
}

}  // namespace

bool GlobPattern::Token::matches(uint32_t c) const {
  switch (kind) {
    case kLiteral: return fold(ch) == fold(c);
    case kAny: return true;
    case kSet: {
      uint32_t f = fold(c);
      for (auto [lo, hi] : ranges)
        if ((f >= fold(lo) && f <= fold(hi)) || (c >= lo && c <= hi)) return !negate;
      return negate;
    }
    default: return false;
  }
}

// Reads the pattern the way fnmatch.translate does.
GlobPattern::GlobPattern(std::string_view pattern) {
  std::vector<uint32_t> p;
  for (size_t i = 0, len; i < pattern.size(); i += len) p.push_back(next_cp(pattern, i, &len));
  size_t i = 0, n = p.size();
  while (i < n) {
    uint32_t c = p[i++];
    if (c == '*') {
      if (toks_.empty() || toks_.back().kind != Token::kStar) toks_.push_back({Token::kStar});
    } else if (c == '?') {
      toks_.push_back({Token::kAny});
    } else if (c == '[') {
      size_t j = i;
      if (j < n && p[j] == '!') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') ++j;
      if (j >= n) {  // no closing bracket: a literal "["
        Token t{Token::kLiteral};
        t.ch = '[';
        toks_.push_back(t);
        continue;
      }
      Token t{Token::kSet};
      size_t k = i;
      if (p[k] == '!') {
        t.negate = true;
        ++k;
      }
      // Items are single characters or "a-b" ranges; a "-" first or last is
      // literal and a reversed range matches nothing.
      while (k < j) {
        uint32_t lo = p[k];
        if (k + 2 < j && p[k + 1] == '-') {
          if (lo <= p[k + 2]) t.ranges.push_back({lo, p[k + 2]});
          k += 3;
        } else {
          t.ranges.push_back({lo, lo});
          ++k;
        }
      }
      i = j + 1;
      toks_.push_back(std::move(t));
    } else {
      Token t{Token::kLiteral};
      t.ch = c;
      toks_.push_back(t);
    }
  }
}

bool GlobPattern::match(std::string_view name) const {
  // Every token but a star consumes exactly one character, so greedy matching
  // with backtracking to the last star is exact.
  size_t ni = 0, ti = 0, len;
  size_t star_t = SIZE_MAX, star_n = 0;
  while (ni < name.size()) {
    if (ti < toks_.size() && toks_[ti].kind == Token::kStar) {
      star_t = ti++;
      star_n = ni;
      continue;
    }
    uint32_t c = next_cp(name, ni, &len);
    if (ti < toks_.size() && toks_[ti].matches(c)) {
      ++ti;
      ni += len;
    } else if (star_t != SIZE_MAX) {
      ti = star_t + 1;
      next_cp(name, star_n, &len);
      star_n += len;
      ni = star_n;
    } else {
      return false;
    }
  }
  while (ti < toks_.size() && toks_[ti].kind == Token::kStar) ++ti;
  return ti == toks_.size();
}

}  // namespace tesmor
