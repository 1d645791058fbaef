/*
 * Provides string helpers, several of them following Python's str rules. is_py_space recognises
 * one white-space code point at a byte offset, and strip applies it from both ends. split_lines,
 * split, join and replace_all handle splitting on lines and separators and substitution.
 */
#include "core/text.h"

#include <cstdio>

#include "core/utf8.h"

namespace tesmor {

bool is_py_space(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  // Besides space and 0x09 to 0x0d, Python also counts the separators 0x1c to 0x1f as white space.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  if (c < 0x80) return false;
  size_t n = utf8_seq_len(c);
  // A sequence cut off by the end of s is not white space, and len stays 1.
  if (i + n > s.size()) return false;
  uint32_t cp = decode_utf8_at(s, i);
  *len = n;
  return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

std::string_view strip(std::string_view s) {
  size_t b = 0, len;
  while (b < s.size() && is_py_space(s, b, &len)) b += len;
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    // k + len != e rejects a code point that does not end exactly at e, such as a stray
    // continuation byte.
    if (!is_py_space(s, k, &len) || k + len != e) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // No empty last line follows a final break: "a\n" gives ["a"], "a\n\nb" gives ["a", "", "b"],
  // and "" gives no lines.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view rstrip_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      // Unlike split_lines, an empty piece is kept at the end: "a," gives ["a", ""] and "" gives
      // [""].
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement of "a" with "aa" from looping forever.
    pos += to.size();
  }
}

std::string format_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace tesmor
