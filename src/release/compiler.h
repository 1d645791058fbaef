// What the builder asks of the compiler: the build configuration, the
// platform labels, the compiler's argument list, and running it.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace tesmor::release {

extern const std::vector<std::string> kDefaultIncludePackages;
extern const std::vector<std::string> kDefaultIncludePackageData;
extern const std::vector<std::string> kDefaultIncludeModules;
extern const std::vector<std::string> kDefaultNofollowImportTo;
extern const std::vector<std::string> kDefaultIncludeDataFiles;

// The keys of the build table's string arrays: five that extend the default
// lists, and compiler_args, extra compiler arguments passed last.
inline constexpr const char* kBuildConfigKeys[] = {"include_packages", "include_package_data",
                                                    "include_modules", "nofollow_import_to",
                                                    "include_data_files", "compiler_args"};

// Those arrays, by key; other keys are not kept.
using BuildConfig = std::map<std::string, std::vector<std::string>>;

struct Platform {
  std::string os_label, arch, display, icon_arg;
};

// The display label of an OS label ("linux" -> "Linux"), as the output folder
// of a build is named; an unknown label is returned as it is.
std::string display_label(const std::string& os_label);

// Labels for an operating-system name (uname's sysname / Python's
// platform.system()) and a machine name.
Platform platform_for(const std::string& system, const std::string& machine);
// Labels of this machine.
Platform get_platform();

// Logical processors minus one, at least 1 (4 assumed when unknown).
int compiler_jobs(unsigned logical_processors);

// The default list extended by config[key]: defaults first and unchanged,
// then each new entry once, in file order.
std::vector<std::string> merged(const std::vector<std::string>& defaults, const BuildConfig& config,
                                const std::string& key);

// The full argument list; element 0 is a placeholder program name. The
// entries of config["compiler_args"] come last, as they are: the compiler
// takes the last value of an option given twice, so they override the
// defaults (--lto=no, --jobs=N).
std::vector<std::string> build_compiler_args(const std::string& app_name, const std::string& version,
                                             const std::string& os_label,
                                             const std::string& icon_arg, const BuildConfig& config);

// The compiler's module, run as "python -m <module>": TESMOR_COMPILER, or
// "nuitka" when it is unset or empty. Throws Error when the value is not a
// dotted module name.
std::string compiler_module();

// Runs "<python> -m <compiler_module()> <args[1:]>" echoing its output,
// rebranded, line by line; throws Error("Tesmor compilation failed, exit
// code: N") on failure.
void run_compiler(const std::vector<std::string>& args, const std::string& python);

// "Nuitka" -> "Tesmor", then "NUITKA" -> "TESMOR".
std::string rebrand(std::string line);

}  // namespace tesmor::release
