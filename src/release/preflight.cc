/*
 * Checks a build's configuration before the compiler starts. It collects the top-level package
 * names the configured packages, package data and modules need, and asks a caller-supplied
 * function which of them are missing. It also checks that each data file entry stays inside the
 * application folder and matches a real file. preflight prints a one-line summary when all is
 * found. Otherwise it throws one Error listing every problem, with a pip install line for the
 * missing packages that have a public distribution. A pass-over mode lets missing packages through
 * as long as the data files are fine.
 */
#include "release/preflight.h"

#include <glob.h>
#include <sys/stat.h>

#include <set>
#include <string_view>

#include "core/error.h"
#include "core/output.h"
#include "core/text.h"

namespace tesmor::release {

namespace {

// Importable name -> distribution on PyPI, where the two differ or the
// name belongs to the framework ("" then).
struct Distribution {
  const char *name, *distribution;
};
// Searched one by one by pip_distribution; a name not listed is assumed to be its own distribution
// name.
constexpr Distribution kDistributions[] = {
    {"PIL", "Pillow"},
    {"django", "Django"},
    {"flask", "Flask"},
    {"xlsxwriter", "XlsxWriter"},
    {"django_filters", "django-filter"},
    {"rest_framework", "djangorestframework"},
    {"rest_framework_csv", "djangorestframework-csv"},
    {"django_apscheduler", "django-apscheduler"},
    {"corsheaders", "django-cors-headers"},
    {"yaml", "PyYAML"},
    {"dateutil", "python-dateutil"},
    {"bs4", "beautifulsoup4"},
    {"sklearn", "scikit-learn"},
    {"cv2", "opencv-python"},
};

// The framework's own packages (tesmor, tesmor_*), on no public index.
bool is_framework_package(std::string_view name) {
  // Only an exact "tesmor" or the "tesmor_" prefix counts; "tesmorx" does not.
  return name == "tesmor" || starts_with(name, "tesmor_");
}

// "pkg.sub" / "pkg:pattern" (include-package-data's form) -> "pkg".
std::string top_level(std::string_view entry) {
  return std::string(entry.substr(0, entry.find_first_of(".:")));
}

// '{' counts as a pattern character because the glob below is run with GLOB_BRACE.
bool has_pattern(std::string_view s) { return s.find_first_of("*?[{") != std::string_view::npos; }

bool is_regular_file(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, and a folder fails the S_ISREG test, so only a real file or a
  // link to one counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when a shell pattern (or a plain path) names at least one regular file.
bool matches_a_file(const std::string& pattern) {
  if (!has_pattern(pattern)) return is_regular_file(pattern);
  glob_t g{};
  bool found = false;
  // A nonzero glob result, including no match, leaves found false; the loop stops at the first
  // regular file, and globfree runs either way on the zero-initialised g.
  if (::glob(pattern.c_str(), GLOB_BRACE, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc && !found; ++i) found = is_regular_file(g.gl_pathv[i]);
  ::globfree(&g);
  return found;
}

// A destination that stays inside the application folder.
bool is_inside(std::string_view dest) {
  if (dest.empty() || dest.front() == '/') return false;
  // Any ".." component is refused, even one that would stay inside, such as "a/../b"; "..b" is an
  // ordinary name and passes.
  for (const std::string& part : split(dest, '/'))
    if (part == "..") return false;
  return true;
}

std::string why_missing(const std::string& name) {
  if (name == "vantorelle") return " (the workspace's project package: build from the workspace root)";
  if (is_framework_package(name)) return " (one of the framework's own packages: install the framework)";
  return "";
}

}  // namespace

std::vector<std::string> required_top_level_names(const BuildConfig& config) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
      std::string name = top_level(e);
      // Empty names and names with wildcards are skipped, since they cannot be looked up as
      // packages; for example "tesmor_*" gives "tesmor_*" and is skipped.
      if (name.empty() || has_pattern(name)) continue;
      if (seen.insert(name).second) names.push_back(name);
    }
  };
  // Packages come first, then package data, then modules; the seen set keeps each name at its
  // first place across all three lists.
  add(merged(kDefaultIncludePackages, config, "include_packages"));
  add(merged(kDefaultIncludePackageData, config, "include_package_data"));
  add(merged(kDefaultIncludeModules, config, "include_modules"));
  return names;
}

std::vector<std::string> data_file_problems(const BuildConfig& config) {
  std::vector<std::string> problems;
  for (const std::string& entry : merged(kDefaultIncludeDataFiles, config, "include_data_files")) {
    std::vector<std::string> parts = split(entry, '=');
    if (parts.size() < 2) {
      problems.push_back("data file entry '" + entry + "' is not SOURCE=DEST");
      continue;
    }
    // SOURCE=DEST, or FOLDER=DEST=PATTERN (the pattern may hold '=').
    std::string source = parts[0];
    const std::string& dest = parts[1];
    // Re-joins everything after the second '=' from the raw entry, so "assets=static=a=b.png"
    // checks "assets/a=b.png"; the +2 skips the two '=' signs.
    if (parts.size() > 2)
      source += "/" + entry.substr(parts[0].size() + parts[1].size() + 2);
    // A bad destination is reported on its own, and its source is then not checked.
    if (!is_inside(dest))
      problems.push_back("data file '" + entry + "': its destination leaves the application folder");
    else if (!matches_a_file(source))
      problems.push_back("data file '" + parts[0] + "'" +
                         (parts[0] == source ? "" : " (pattern '" + source + "')") +
                         " (include_data_files entry '" + entry + "')");
  }
  return problems;
}

std::string pip_distribution(const std::string& top_level) {
  // An empty result keeps the framework's own packages and the workspace package out of the pip
  // command built in preflight.
  if (top_level == "vantorelle" || is_framework_package(top_level)) return "";
  for (const Distribution& d : kDistributions)
    if (top_level == d.name) return d.distribution;
  return top_level;
}

void preflight(const BuildConfig& config,
               const std::function<std::vector<std::string>(const std::vector<std::string>&)>&
                   find_missing,
               const std::string& python, bool pass_over_packages) {
  std::vector<std::string> names = required_top_level_names(config);
  std::vector<std::string> missing = find_missing(names);
  std::vector<std::string> data = data_file_problems(config);
  // Counts configured entries, not the files their patterns match.
  size_t data_count = merged(kDefaultIncludeDataFiles, config, "include_data_files").size();
  // Pass-over mode accepts missing packages only when every data file entry is fine; a data
  // problem still fails the build.
  if (pass_over_packages && !missing.empty() && data.empty()) {
    print_line("[builder] preflight: " + std::to_string(names.size() - missing.size()) + " of " +
               std::to_string(names.size()) + " packages and " + std::to_string(data_count) +
               " data files found; passed over for the stand-in build: " + join(missing, ", "));
    return;
  }
  if (missing.empty() && data.empty()) {
    print_line("[builder] preflight: " + std::to_string(names.size()) + " packages and " +
               std::to_string(data_count) + " data files found");
    return;
  }
  std::string msg = "Build preflight failed, the compiler was not started. Missing:";
  std::vector<std::string> to_install;
  for (const std::string& name : missing) {
    msg += "\n  package '" + name + "'" + why_missing(name);
    if (std::string dist = pip_distribution(name); !dist.empty()) to_install.push_back(dist);
  }
  for (const std::string& problem : data) msg += "\n  " + problem;
  // The pip line appears only when some missing package has a distribution, so a build missing
  // only framework packages gets the hints from why_missing instead.
  if (!to_install.empty())
    msg += "\nInstall the missing packages into the build's environment with:\n  " + python +
           " -m pip install " + join(to_install, " ");
  if (!missing.empty() && !pass_over_packages)
    msg += "\nOr make a trial build without them (nothing compiled): tesmor-cmd build --standin";
  throw Error(msg);
}

}  // namespace tesmor::release
