/*
 * Creates package folders in the current directory for three scaffolding commands. project and
 * plugins take the name argument and require a Python identifier. The name must exist neither as a
 * folder nor as an installed distribution. They then make the package with its marker and mode
 * file, and call create_file for the workspace around it. copy_project instead locates an
 * installed package through the host and copies it in only when its tesmorconf.ini mode is
 * "project". project catches its errors and prints them, while plugins lets them reach the caller.
 */
#include "scaffold/project.h"

#include <algorithm>
#include <filesystem>

#include "core/fs.h"
#include "core/output.h"
#include "core/text.h"
#include "scaffold/apps.h"
#include "scaffold/common.h"
#include "scaffold/copyfile.h"
#include "scaffold/init.h"

namespace tesmor::scaffold {

namespace {

constexpr const char* kProjectNameMissing = "Please enter your project name";
constexpr const char* kProjectNameInvalid = "Invalid project name. Please enter a valid project name.";
constexpr const char* kPluginsNameMissing = "Please enter your plugins name";
constexpr const char* kPluginsNameInvalid = "Invalid plugins name. Please enter a valid plugins name.";

// An exact, case-sensitive match against each installed distribution name.
bool is_installed(const std::vector<std::string>& dists, const std::string& name) {
  return std::find(dists.begin(), dists.end(), name) != dists.end();
}

// A package name is imported by the framework, so it must be an identifier,
// checked as an app name is.
bool identifier_or_say(const std::string& what, const std::string& name) {
  if (is_python_identifier(name)) return true;
  print_failure("Invalid " + what + " name '" + name +
                "': use a Python identifier (letters, digits and '_', not starting with a digit, "
                "not a keyword), e.g. " + identifier_like(name) + ".");
  return false;
}

}  // namespace

bool project(Host& host) {
  std::optional<std::string> arg = name_argument(host, kProjectNameMissing, kProjectNameInvalid);
  if (!arg) return false;
  const std::string& name = *arg;
  if (!identifier_or_say("project", name)) return false;
  // The comparison is lowercased, so every capitalisation of the reserved name is refused.
  if (to_lower_ascii(name) == "vantorelle") {
    print_failure("Project name \"vantorelle\" is reserved and cannot be used");
    return false;
  }
  std::string pkg = path_join(current_dir(), name);
  if (path_exists(pkg)) {
    print_failure("Project directory already exists");
    return false;
  }
  try {
    // An installed distribution of the same name counts as an existing project. If the host cannot
    // list distributions, only a warning is logged and creation goes on.
    if (is_installed(host.installed_distributions(), name)) {
      print_failure("Project directory already exists");
      return false;
    }
  } catch (const Error& e) {
    host.log_warning(std::string("Could not check installed packages: ") + e.what());
  }
  try {
    make_dirs(pkg);
    write_file(path_join(pkg, "__init__.py"), "");
    std::string framework = host.framework_dir();
    std::string mode_src = path_join(framework_cmd_dir(framework, "file"), "tesmorconf.ini");
    // A missing mode template is only warned about, and the package is still made without that
    // file.
    if (path_exists(mode_src)) {
      copy_file_with_metadata(mode_src, path_join(pkg, "tesmorconf.ini"));
    } else {
      host.log_warning("Essential file not found: " + mode_src);
    }
    // The workspace is named after the project. create_file logs its own failures and never
    // throws, so the templates are still copied after it.
    create_file(host, name);
    copy_files(path_join(framework, "templates"), path_join(pkg, "templates"));
    print_line("Initialized project workspace " + name);
    return true;
  } catch (const Error& e) {
    // Filesystem errors are reported as directory-creation failures, and all others as unexpected.
    if (is_os_error(e)) {
      print_failure(std::string("Error creating project directory: ") + e.what());
    } else {
      print_failure(std::string("Unexpected error during project initialization: ") + e.what());
    }
    return false;
  }
}

bool plugins(Host& host) {
  std::optional<std::string> arg = name_argument(host, kPluginsNameMissing, kPluginsNameInvalid);
  if (!arg) return false;
  const std::string& name = *arg;
  if (!identifier_or_say("plugins", name)) return false;
  std::string pkg = path_join(current_dir(), name);
  // Unlike project, a failure to list distributions here is not caught and reaches the caller.
  if (path_exists(pkg) || is_installed(host.installed_distributions(), name)) {
    print_failure("Plugins directory already exists");
    return false;
  }
  make_dir(pkg);
  std::string framework = host.framework_dir();
  std::string tpl = framework_cmd_dir(framework, "file");
  copy_file_with_metadata(path_join(tpl, "__version__.py"), path_join(pkg, "__version__.py"));
  // The generated version() imports the package's own __version__ module when it is called, not
  // when the package is imported.
  write_file(path_join(pkg, "__init__.py"),
             "def version():\n    from " + name + " import __version__\n    return __version__.version()\n");
  std::string mode = path_join(pkg, "tesmorconf.ini");
  copy_file_with_metadata(path_join(tpl, "tesmorconf.ini"), mode);
  set_ini_value(host, mode, "mode", "name", "plugins", false);
  // An empty folder leaves the workspace's project name at "tesmor".
  create_file(host, "");
  copy_files(framework_cmd_dir(framework, "extends"), pkg);
  std::string apps = path_join(pkg, "apps.py");
  // The apps.py brought in by the extends copy is deleted, so the file written for this plugin
  // name takes its place.
  remove_file(apps);
  create_plugins_apps_py(host, apps, name);
  print_line("Initialized plugins workspace " + name);
  return true;
}

bool copy_project(Host& host, const std::string& folder) {
  std::optional<std::string> arg = name_argument(host, kProjectNameMissing, kProjectNameInvalid);
  if (!arg) return false;
  const std::string& name = *arg;
  std::string pkg = path_join(current_dir(), name);
  if (path_exists(pkg)) {
    print_failure("Project directory already exists");
    return false;
  }
  std::optional<std::string> origin = host.package_origin(name);
  if (!origin) {
    print_failure("No package named " + name +
               " found, please check your package name or install it first.");
    host.exit(1);
    throw Error("exit");  // not reached: the host's exit raises
  }
  // The package folder is the parent of the canonical path of the file the host reports as the
  // package's origin.
  std::string src = std::filesystem::weakly_canonical(absolute_path(*origin)).parent_path().string();
  // A missing mode file or key defaults to "plugins", so such a package is never copied.
  std::string mode = read_ini_value(host, path_join(src, "tesmorconf.ini"), "mode", "name").value_or("plugins");
  bool copied = mode == "project";
  if (copied) {
    // Run from inside the installed package, the copy would land in its own
    // source and never end.
    if (starts_with(pkg, src + "/")) throw Error("Cannot copy " + src + " into itself: " + pkg);
    // The project name goes into the workspace's setup.ini: outside a
    // workspace, stop before copying anything.
    std::string setup = path_join(current_dir(), "setup.ini");
    // Checking setup.ini before the copy means nothing lands in the folder when the update could
    // not follow.
    if (!host.read_ini(setup)->has_section("project"))
      throw Error("No workspace here: " + setup +
                  " has no [project] section (run 'tesmor-cmd init' first)");
    try {
      copy_files(src, pkg);
      set_ini_value(host, setup, "project", "name", folder, false);
    } catch (...) {
      // The error_code overload keeps the cleanup itself from throwing, so the original error is
      // the one rethrown.
      std::error_code ec;
      std::filesystem::remove_all(pkg, ec);
      throw;
    }
    print_line("Copied project package " + name + " from " + src + " into " + pkg +
               (folder.empty() ? std::string() : "; setup.ini names project " + folder));
  } else {
    print_failure("No project found in the current environment, please check your environment or install the "
                  "project first.");
  }
  // True only when a package in "project" mode was copied; the other case has already printed its
  // message.
  return copied;
}

}  // namespace tesmor::scaffold
