/*
 * Validates and repairs UTF-8 by the strict rules Python's decoder uses. valid_seq judges one
 * sequence and how many bytes count as one bad unit. utf8_invalid_at scans with it, to_valid_utf8
 * replaces each bad unit with U+FFFD, and utf8_error_message words a failure as Python does, which
 * require_utf8 throws.
 */
#include "core/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/error.h"

namespace tesmor {

size_t utf8_seq_len(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return 2;
  if (c >= 0xe0 && c <= 0xef) return 3;
  if (c >= 0xf0 && c <= 0xf4) return 4;
  // Continuation bytes, 0xc0, 0xc1 and 0xf5 upward are treated as one-byte units.
  return 1;
}

// Length of the valid sequence at i, or 0 when it is invalid; `bad_len` gets
// the number of bytes Python's decoder treats as one invalid unit.
static size_t valid_seq(std::string_view s, size_t i, size_t* bad_len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *bad_len = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) need = 1;
  else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    // These narrower ranges for the first continuation byte refuse overlong forms (0xe0, 0xf0),
    // surrogates (0xed) and code points past U+10FFFF (0xf4).
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // bad_len counts the lead byte and the continuations accepted so far: bytes e2 82 at the end
    // give 2, while e2 followed by "A" gives 1.
    if (i + k >= s.size()) { *bad_len = k; return 0; }
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (d < l || d > h) { *bad_len = k; return 0; }
  }
  return need + 1;
}

size_t utf8_invalid_at(std::string_view text) {
  size_t i = 0, bad;
  const size_t n = text.size();
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A word with no high bit set is eight ASCII bytes; memcpy avoids unaligned loads.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) { ++i; continue; }
    size_t n = valid_seq(text, i, &bad);
    if (!n) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string to_valid_utf8(std::string_view text) {
  if (utf8_invalid_at(text) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0, bad;
  while (i < text.size()) {
    size_t n = valid_seq(text, i, &bad);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      i += bad;
    }
  }
  return out;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += utf8_seq_len(static_cast<unsigned char>(text[i]));
    ++count;
  }
  // The min guards against a lead byte that claims more bytes than remain.
  return std::string(text.substr(0, std::min(i, text.size())));
}

uint32_t decode_utf8_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = utf8_seq_len(c);
  if (n == 1) return c;
  // The lead keeps its low 7 - n bits: bytes c3 a9 give (0x03 << 6) | 0x29 = 0xe9.
  uint32_t cp = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx).
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::string utf8_error_message(std::string_view text, size_t bad) {
  size_t bad_len;
  valid_seq(text, bad, &bad_len);
  unsigned char c = static_cast<unsigned char>(text[bad]);
  char buf[160];
  const char* reason = "invalid continuation byte";
  if (utf8_seq_len(c) == 1) reason = "invalid start byte";
  else if (bad + bad_len >= text.size()) reason = "unexpected end of data";
  // For bytes e2 82 at the end, bad_len is 2 and the reason is unexpected end of data, so the
  // range form names positions 0-1.
  if (std::string_view(reason) == "invalid start byte" || bad_len <= 1)
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c,
                  bad, reason);
  else
    std::snprintf(buf, sizeof buf,
                  "'utf-8' codec can't decode bytes in position %zu-%zu: %s", bad,
                  bad + bad_len - 1, reason);
  return buf;
}

void require_utf8(std::string_view text) {
  size_t bad = utf8_invalid_at(text);
  if (bad != std::string_view::npos) throw Error(utf8_error_message(text, bad));
}

}  // namespace tesmor
