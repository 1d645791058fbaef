/*
 * Holds the default include lists and builds the compiler command line from them, merged with the
 * build configuration's additions and per-OS flags. It also maps the host system to platform
 * labels and an icon flag. It picks the compiler module from TESMOR_COMPILER and runs it,
 * streaming output with the compiler's name rebranded. The first element of a built argument list
 * is a placeholder program name; run_compiler drops it in favour of python -m <module>.
 */
#include "release/compiler.h"

#include <cstdlib>
#include <set>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tesmor::release {

// Packages compiled into every application. Configuration can add entries but cannot remove these,
// because merged always keeps each default.
const std::vector<std::string> kDefaultIncludePackages = {
    "tesmor",         "django",         "fastapi",        "flask",
    "orjson",         "uvicorn",        "pandas",         "openpyxl",
    "watchdog",       "tomlkit",        "psutil",         "xlsxwriter",
    "requests",       "httptools",      "aiofiles",       "starlette",
    "tesmor_asgi",    "tesmor_message", "tesmor_token",   "django_filters",
    "rest_framework", "rest_framework_csv", "django_apscheduler", "corsheaders",
    "vantorelle",     "PIL"};
const std::vector<std::string> kDefaultIncludePackageData = {
    "tesmor", "django", "vantorelle", "PIL", "rest_framework", "django_filters", "corsheaders"};
const std::vector<std::string> kDefaultIncludeModules = {"django.core.management", "tesmor_cmd"};
const std::vector<std::string> kDefaultNofollowImportTo = {
    "pandas.tests", "django.test", "rest_framework.tests", "IPython", "pytest",
    "unittest",     "node_modules", "src",                 "public"};
const std::vector<std::string> kDefaultIncludeDataFiles = {
    ".gitignore=.gitignore",
    "setup.ini=setup.ini",
    "splash.png=splash.png",
    "apps.json=apps.json",
    "vantorelle/server.py=vantorelle/server.py",
    "vantorelle/receiver.py=vantorelle/receiver.py",
    "vantorelle/files.py=vantorelle/files.py",
    "vantorelle/task.py=vantorelle/task.py"};

Platform platform_for(const std::string& system, const std::string& machine) {
  platform::Labels l = platform::labels_for(system, machine, platform::Arches::kBuilder);
  // Any OS label other than windows and macos takes the Linux icon flag.
  const char* icon = l.os == "windows" ? "--windows-icon-from-ico=logo.ico"
                     : l.os == "macos" ? "--macos-app-icon=logo.icns"
                                       : "--linux-icon=logo.png";
  return {l.os, l.arch, l.display, icon};
}

std::string display_label(const std::string& os_label) { return platform::display_label(os_label); }

Platform get_platform() { return platform_for(platform::system_name(), platform::machine_name()); }

// One less than the logical processors, at least 1. Zero (unknown) counts as 4 and gives 3; 8
// gives 7; 1 gives 1.
int compiler_jobs(unsigned logical_processors) {
  int n = logical_processors ? static_cast<int>(logical_processors) : 4;
  return std::max(1, n - 1);
}

// Defaults come first in their order, followed by configured entries not already seen. Defaults
// [a, b] with config [b, c, c] give [a, b, c]; a missing key returns just the defaults.
std::vector<std::string> merged(const std::vector<std::string>& defaults, const BuildConfig& config,
                                const std::string& key) {
  std::vector<std::string> out = defaults;
  std::set<std::string> seen(defaults.begin(), defaults.end());
  auto it = config.find(key);
  if (it == config.end()) return out;
  for (const std::string& entry : it->second)
    if (seen.insert(entry).second) out.push_back(entry);
  return out;
}

std::vector<std::string> build_compiler_args(const std::string& app_name, const std::string& version,
                                             const std::string& os_label,
                                             const std::string& icon_arg, const BuildConfig& config) {
  // The first element is never passed to the compiler; run_compiler drops it.
  std::vector<std::string> args = {
      "Tesmor",
      app_name + ".py",
      "--mode=standalone",
      "--assume-yes-for-downloads",
      "--show-progress",
      "--lto=yes",
      "--jobs=" + std::to_string(compiler_jobs(std::thread::hardware_concurrency())),
      "--company-name=Tesmor",
      "--product-name=" + app_name,
      "--file-description=No-environment delivery tool for Python apps Compile to binary "
      "\xc2\xb7 Cross-platform \xc2\xb7 Incremental updates \xc2\xb7 Source code protection",
      "--file-version=" + version,
      "--product-version=" + version,
      "--copyright=Copyright (c) Tesmor",
      icon_arg,
      "--enable-plugin=tk-inter",
      "--enable-plugin=anti-bloat",
      "--module-parameter=django-settings-module=tesmor.server.server.settings",
      "--output-dir=build",
  };
  if (os_label == "windows") {
    args.push_back("--windows-console-mode=disable");
  } else if (os_label == "macos") {
    args.push_back("--macos-app-name=" + app_name);
    args.push_back("--macos-app-version=" + version);
    args.push_back("--macos-signed-app-name=" + app_name);
    args.push_back("--macos-app-console-mode=disable");
  } else {
    // Left alone, the compiler names a Linux executable "<main script>.bin";
    // the application's executable is its name, as on the other systems.
    args.push_back("--output-filename=" + app_name);
  }

  // Every package of either list; a package in both gets its two arguments
  // side by side, the code argument first.
  std::vector<std::string> code = merged(kDefaultIncludePackages, config, "include_packages");
  std::vector<std::string> data = merged(kDefaultIncludePackageData, config, "include_package_data");
  std::set<std::string> code_set(code.begin(), code.end()), data_set(data.begin(), data.end());
  std::vector<std::string> packages = code;
  for (const std::string& d : data)
    if (!code_set.count(d)) packages.push_back(d);
  // For example, code [tesmor, x] and data [tesmor, y] give --include-package=tesmor,
  // --include-package-data=tesmor, --include-package=x, --include-package-data=y.
  for (const std::string& p : packages) {
    if (code_set.count(p)) args.push_back("--include-package=" + p);
    if (data_set.count(p)) args.push_back("--include-package-data=" + p);
  }
  for (const std::string& m : merged(kDefaultIncludeModules, config, "include_modules"))
    args.push_back("--include-module=" + m);
  for (const std::string& m : merged(kDefaultNofollowImportTo, config, "nofollow_import_to"))
    args.push_back("--nofollow-import-to=" + m);
  for (const std::string& f : merged(kDefaultIncludeDataFiles, config, "include_data_files"))
    args.push_back("--include-data-file=" + f);
  // compiler_args always come last; build's --static-libpython insertion counts back from the end
  // on that basis.
  if (auto extra = config.find("compiler_args"); extra != config.end())
    args.insert(args.end(), extra->second.begin(), extra->second.end());
  return args;
}

// Replaces the default compiler's name in both its capitalised and upper-case forms in each output
// line.
std::string rebrand(std::string line) {
  replace_all(line, "Nuitka", "Tesmor");
  replace_all(line, "NUITKA", "TESMOR");
  return line;
}

namespace {

// Accepts dotted names whose parts start with a letter or underscore and may go on with digits.
// "a.b_2" passes, while "", "a.", ".a", "a..b" and "2a" fail. They fail either because at_start is
// still true at the end or because a dot or digit comes at the start of a part.
bool is_module_name(std::string_view name) {
  bool at_start = true;
  for (char c : name) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c == '.' && !at_start) {
      at_start = true;
    } else if (alpha || (!at_start && c >= '0' && c <= '9')) {
      at_start = false;
    } else {
      return false;
    }
  }
  return !at_start;
}

}  // namespace

std::string compiler_module() {
  const char* value = std::getenv("TESMOR_COMPILER");
  // An unset or empty variable selects the default module.
  if (!value || !*value) return "nuitka";
  if (!is_module_name(value))
    throw Error(std::string("TESMOR_COMPILER must name a Python module run as 'python -m <module>' "
                            "(for example nuitka), not '") + value + "'");
  return value;
}

// Streams the compiler's output as it arrives. It throws Error on a nonzero exit, which stops
// build before anything is renamed.
void run_compiler(const std::vector<std::string>& args, const std::string& python) {
  std::string module = compiler_module();
  // Drops the placeholder first element; an empty list stays empty.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (module != "nuitka") print_line("[builder] compiler: python -m " + module + " (TESMOR_COMPILER)");
  // The whole command line is long (thousands of characters): not when quiet.
  if (verbosity() != Verbosity::kQuiet) print_line("[builder] Tesmor args: " + join(rest, " "));
  std::vector<std::string> argv = {python, "-m", module};
  argv.insert(argv.end(), rest.begin(), rest.end());
  int code = run_streaming(argv, [](std::string_view line) {
    // Each line is made valid UTF-8 before it is rebranded and written.
    output().write(rebrand(to_valid_utf8(line)));
  });
  if (code != 0) throw Error("Tesmor compilation failed, exit code: " + std::to_string(code));
}

}  // namespace tesmor::release
