// UTF-8 validation and repair.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tesmor {

// Length of the sequence that starts with lead byte c (1 for an invalid lead).
size_t utf8_seq_len(unsigned char c);

// Offset of the first invalid byte, or npos when text is valid UTF-8.
size_t utf8_invalid_at(std::string_view text);

// Text with every invalid sequence replaced by U+FFFD, as Python's
// decode(errors="replace") does.
std::string to_valid_utf8(std::string_view text);
// The first n characters of valid UTF-8 text (a byte that starts no
// sequence counts as one character).
std::string first_chars(std::string_view text, size_t n);

// Code point of the valid sequence at offset i.
uint32_t decode_utf8_at(std::string_view text, size_t i);

// Number of code points in valid UTF-8 text.
size_t utf8_length(std::string_view text);

// Python's message for a strict UTF-8 decoding failure.
std::string utf8_error_message(std::string_view text, size_t bad);

// Throws Error(utf8_error_message) when text is not valid UTF-8.
void require_utf8(std::string_view text);

}  // namespace tesmor
