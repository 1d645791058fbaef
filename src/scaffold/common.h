// Small pieces the scaffolding commands share.
#pragma once
#include <optional>
#include <string>

#include "core/framework.h"
#include "scaffold/host.h"

namespace tesmor::scaffold {

// The framework's template directory: <framework>/cmd/file.
std::string template_dir(Host& host);

// The package or app name: element 2 of the process argument vector (after
// the program and the command word). Prints missing when the vector is
// shorter, invalid when the name is no plain folder name, and then gives
// nothing.
std::optional<std::string> name_argument(Host& host, const char* missing, const char* invalid);

// True when name can only ever mean one folder directly inside the current
// one: not empty, not "." or "..", no path separator, not absolute.
bool is_plain_folder_name(const std::string& name);

// True when name is a Python identifier that is not a keyword: ASCII letters,
// digits and "_" (not starting with a digit); characters beyond ASCII count
// as letters.
bool is_python_identifier(const std::string& name);
// name with every character that cannot stand in an identifier replaced by
// "_" (and a leading "_" before a digit): a suggestion for a refused name.
std::string identifier_like(const std::string& name);

// Reads section/option of an INI file as UTF-8 (missing file, section or
// option: nothing).
std::optional<std::string> read_ini_value(Host& host, const std::string& path,
                                          const std::string& section, const std::string& option);

// Writes the whole document to path, replacing the file in one step.
void write_ini(IniFile& ini, const std::string& path, bool utf8);

// Reads an INI file as UTF-8, sets section/option (the section must exist)
// and writes the whole file back.
void set_ini_value(Host& host, const std::string& path, const std::string& section,
                   const std::string& option, const std::string& value, bool utf8);

}  // namespace tesmor::scaffold
