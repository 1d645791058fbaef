/*
 * Builds the texts of the core's errors the way Python prints them. errno_text gives the errno
 * prefix, format_os_error adds one or two quoted paths, and py_repr quotes a path like Python's
 * repr of a str after making it valid UTF-8.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

#include "core/utf8.h"

namespace tesmor {

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// For a failed rename of a to b, the result is the errno text followed by ": 'a' -> 'b'". An empty
// path leaves its part out.
static std::string format_os_error(int err, const std::string& path, const std::string& path2) {
  std::string s = errno_text(err);
  if (!path.empty()) s += ": " + py_repr(path);
  if (!path2.empty()) s += " -> " + py_repr(path2);
  return s;
}

OsError::OsError(int err, std::string path)
    : Error(format_os_error(err, path, "")), code_(err), path_(std::move(path)) {}

OsError::OsError(int err, std::string path, std::string path2)
    : Error(format_os_error(err, path, path2)), code_(err), path_(std::move(path)),
      path2_(std::move(path2)) {}

std::string OsError::strerror_text() const { return std::strerror(code_); }

void throw_os_error(const std::string& path) { throw OsError(errno, path); }
void throw_os_error(int err, const std::string& path) { throw OsError(err, path); }

std::string py_repr(const std::string& raw) {
  std::string text = to_valid_utf8(raw);
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  // Double quotes are used only when the text has a single quote and no double one, so it's
  // becomes "it's". Text with both kinds keeps single quotes and escapes each single quote.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') { out += "\\\\"; ++i; continue; }
    if (c == static_cast<unsigned char>(quote)) { out += '\\'; out += quote; ++i; continue; }
    if (c == '\n') { out += "\\n"; ++i; continue; }
    if (c == '\r') { out += "\\r"; ++i; continue; }
    if (c == '\t') { out += "\\t"; ++i; continue; }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    // Printable ASCII and multi-byte sequences both reach here. len is the byte count of the
    // sequence, so the whole character is copied or escaped in one step.
    size_t len = utf8_seq_len(c);
    uint32_t cp = decode_utf8_at(text, i);
    // C1 controls and a few invisible separators are escaped by Python's repr.
    if ((cp >= 0x80 && cp <= 0xa0) || cp == 0xad) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", cp);
      out += buf;
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || (cp >= 0x200b && cp <= 0x200f)) {
      char buf[10];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out += quote;
  return out;
}

}  // namespace tesmor
