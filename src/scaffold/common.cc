#include "scaffold/common.h"

#include "core/fs.h"
#include "core/output.h"

namespace tesmor::scaffold {

std::string framework_cmd_dir(const std::string& framework, const char* which) {
  return path_join(path_join(framework, "cmd"), which);
}

std::string template_dir(Host& host) { return framework_cmd_dir(host.framework_dir(), "file"); }

std::optional<std::string> name_argument(Host& host, const char* missing, const char* invalid) {
  std::vector<std::string> argv = host.argv();
  if (argv.size() < 3) {
    print_line(missing);
    return std::nullopt;
  }
  if (!is_plain_folder_name(argv[2])) {
    print_line(invalid);
    return std::nullopt;
  }
  return argv[2];
}

bool is_plain_folder_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
#ifdef _WIN32
  // A drive-qualified name ("C:x") names a folder on another drive.
  if (name.size() >= 2 && name[1] == ':') return false;
#endif
  return true;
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
  ini->set(section, option, value);
  write_ini(*ini, path, utf8);
}

}  // namespace tesmor::scaffold
