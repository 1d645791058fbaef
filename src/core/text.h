// Small text helpers with Python's semantics where the commands rely on them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tesmor {

// str.strip(): removes white space (ASCII and Unicode) at both ends.
std::string_view strip(std::string_view s);
bool is_py_space(std::string_view s, size_t i, size_t* len);

// Splits text into lines the way Python's text mode reads them (universal
// newlines: "\r\n", "\r" and "\n" each end a line); the line ends are dropped.
std::vector<std::string_view> split_lines(std::string_view text);

// s without every trailing c.
std::string_view rstrip_char(std::string_view s, char c);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
void replace_all(std::string& s, std::string_view from, std::string_view to);

// Python's "{:.1f}" of a double.
std::string format_fixed(double v, int decimals);

}  // namespace tesmor
