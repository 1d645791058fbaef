/*
 * Pulls app_name and version out of launcher.py by scanning its lines for simple quoted
 * assignments, without running Python. read_launcher_meta throws when either value is missing.
 */
#include "release/launcher.h"

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"

namespace tesmor::release {

namespace {

// Python's "\s" for the characters a launcher line can hold.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Matches ^key\s*=\s*"([^"]+)" at the start of line.
bool match_assignment(std::string_view line, std::string_view key, std::string* value) {
  // The key must start at column 0. "app_names = ..." fails below, because the character after
  // "app_name" is neither space nor '='.
  if (!starts_with(line, key)) return false;
  size_t i = key.size();
  while (i < line.size() && is_space(line[i])) ++i;
  if (i >= line.size() || line[i] != '=') return false;
  ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  if (i >= line.size() || line[i] != '"') return false;
  size_t close = line.find('"', i + 1);
  // The value ends at the next double quote. An empty "" or an unclosed quote does not match.
  if (close == std::string_view::npos || close == i + 1) return false;
  *value = std::string(line.substr(i + 1, close - i - 1));
  return true;
}

}  // namespace

std::string launcher_assignment(std::string_view text, std::string_view key) {
  std::string found, v;
  for (std::string_view line : split_lines(text))
    if (match_assignment(line, key, &v)) found = v;
  return found;
}

std::pair<std::string, std::string> read_launcher_meta() {
  std::string path = path_join(current_dir(), "launcher.py");
  if (!path_exists(path)) throw Error("launcher.py not found: " + path);
  std::string text = read_text_file(path);
  std::string name = launcher_assignment(text, "app_name");
  std::string version = launcher_assignment(text, "version");
  // An empty result means no line matched, because empty values never match.
  if (name.empty()) throw Error("Cannot read app_name from launcher.py");
  if (version.empty()) throw Error("Cannot read version from launcher.py");
  return {name, version};
}

}  // namespace tesmor::release
