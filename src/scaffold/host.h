// What the scaffolding commands need from the interpreter that hosts them:
// the framework package, the process argument vector, TOML and INI handling,
// package metadata, the root logger and the framework's discovered-apps code.
// The binding layer fills in a Host; the commands themselves stay plain C++.
#pragma once
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tesmor::scaffold {

// True for operating-system errors, whether raised by the core or the host.
inline bool is_os_error(const std::exception& e) {
  if (dynamic_cast<const OsError*>(&e)) return true;
  auto* h = dynamic_cast<const HostError*>(&e);
  return h && h->os_error();
}

// An INI document read with the host's INI semantics (option names are
// case-insensitive; written as "key = value" lines under "[section]").
class IniFile {
 public:
  virtual ~IniFile() = default;
  virtual bool has_section(const std::string& section) = 0;
  // The option's value, or nothing when the section or the option is missing.
  virtual std::optional<std::string> get(const std::string& section, const std::string& option) = 0;
  virtual void add_section(const std::string& section) = 0;
  // Throws when the section does not exist.
  virtual void set(const std::string& section, const std::string& option, const std::string& value) = 0;
  // The whole document as the INI writer forms it, encoded as UTF-8 or in the
  // platform's default text encoding.
  virtual std::string dump(bool utf8) = 0;
};

struct Host {
  // The process argument vector.
  std::function<std::vector<std::string>()> argv;
  // The folder of the imported framework package.
  std::function<std::string()> framework_dir;
  // TOML text with tool.poetry.name and tool.poetry.version set, everything
  // else (comments, layout) kept.
  std::function<std::string(const std::string& text, const std::string& name,
                            const std::string& version)>
      set_poetry_meta;
  // Reads an INI file as UTF-8; a missing file gives an empty document.
  std::function<std::unique_ptr<IniFile>(const std::string& path)> read_ini;
  // Names of every installed distribution.
  std::function<std::vector<std::string>()> installed_distributions;
  // The origin file of the importable package name, or nothing.
  std::function<std::optional<std::string>(const std::string& name)> package_origin;
  // Calls the framework's discovered-apps main(workspace) with the argument
  // vector reduced to the program name.
  std::function<void(const std::string& workspace)> refresh_discovered_apps;
  std::function<void(const std::string& text)> log_warning;
  std::function<void(const std::string& text)> log_error;
  // The interpreter's str.capitalize() and str.lower().
  std::function<std::string(const std::string&)> capitalize;
  std::function<std::string(const std::string&)> lower;
  // Ends the process with the status (raises the interpreter's exit).
  std::function<void(int status)> exit;
};

}  // namespace tesmor::scaffold
