/*
 * Validates names taken from the command line, suggests identifiers for refused ones, and reads or
 * rewrites single INI options through the host's INI reader.
 */
#include "scaffold/common.h"

#include <cctype>

#include "core/fs.h"
#include "core/output.h"

namespace tesmor::scaffold {

std::string template_dir(Host& host) { return framework_cmd_dir(host.framework_dir(), "file"); }

std::optional<std::string> name_argument(Host& host, const char* missing, const char* invalid) {
  std::vector<std::string> argv = host.argv();
  // argv[0] is the program and argv[1] the command word, so a name is present only from three
  // elements up.
  if (argv.size() < 3) {
    print_failure(missing);
    return std::nullopt;
  }
  if (!is_plain_folder_name(argv[2])) {
    print_failure(invalid);
    return std::nullopt;
  }
  return argv[2];
}

bool is_plain_folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // An embedded NUL would cut the name short at an operating-system call, so it is refused along
  // with the separators.
  if (name.find('\0') != std::string::npos) return false;
#ifdef _WIN32
  // A drive-qualified name ("C:x") names a folder on another drive.
  if (name.size() >= 2 && name[1] == ':') return false;
#endif
  return true;
}

bool is_python_identifier(const std::string& name) {
  static const char* const kKeywords[] = {
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
      "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global",
      "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise",
      "return", "try", "while", "with", "yield"};
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // ASCII bytes must be letters, digits or "_"; bytes of 0x80 and above are accepted as parts of
    // non-ASCII letters without further checks.
    if (u < 0x80 && !std::isalnum(u) && c != '_') return false;
  }
  for (const char* k : kKeywords)
    if (name == k) return false;
  return true;
}

std::string identifier_like(const std::string& name) {
  std::string s = name;
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u) && c != '_') c = '_';
  }
  // E.g. "2-shop" becomes "2_shop" and then "_2_shop"; an empty name becomes "_".
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s.insert(0, "_");
  // A keyword passes the replacement unchanged, so a trailing "_" is added: "class" becomes
  // "class_".
  if (!is_python_identifier(s)) s += "_";
  return s;
}

std::optional<std::string> read_ini_value(Host& host, const std::string& path,
                                          const std::string& section, const std::string& option) {
  return host.read_ini(path)->get(section, option);
}

void write_ini(IniFile& ini, const std::string& path, bool utf8) {
  write_file_atomic(path, ini.dump(utf8));
}

void set_ini_value(Host& host, const std::string& path, const std::string& section,
                   const std::string& option, const std::string& value, bool utf8) {
  std::unique_ptr<IniFile> ini = host.read_ini(path);
  // set throws when the section is missing, and then nothing is written.
  ini->set(section, option, value);
  write_ini(*ini, path, utf8);
}

}  // namespace tesmor::scaffold
