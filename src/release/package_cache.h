// The package cache: third-party packages compiled once on their own (the
// compiler's package mode, one extension module per package) and kept under
// the user's cache folder, so that a build after a change in the workspace
// compiles the workspace and reuses the rest.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor::release {

// $XDG_CACHE_HOME/tesmor/packages, else ~/.cache/tesmor/packages.
std::string package_cache_dir();

inline constexpr uint64_t kDefaultPackageCacheLimitMb = 8192;

// The arguments a package is compiled with on its own ("--mode=package" and
// its folder first; element 0 is a placeholder program name like
// build_compiler_args'), taken from the application's: its plugins, module
// parameters, link-time optimisation and jobs, and the nofollow patterns
// below the package. Everything else of the application's list concerns the
// executable and is left out.
std::vector<std::string> package_compiler_args(const std::string& name, const std::string& package_dir,
                                               const std::vector<std::string>& app_args);

// The cache key of a package: SHA-256 over its name, the compiler's identity
// (its --version text: the compiler's and Python's versions, the platform;
// not the interpreter's path, so every virtual environment of the same
// Python shares the entries),
// the arguments it is compiled with (--jobs and --output-dir do not change
// the result and are left out) and every file below its folder (path and
// content; __pycache__ is skipped).
std::string package_key(const std::string& name, const std::string& package_dir,
                        const std::string& compiler_identity, const std::vector<std::string>& args);

// The modules a compiled module imports, as the compiler lists them in the
// .pyi file it writes beside the module ("import a.b" lines, the package's
// own submodules left out), so that an application build that does not
// follow the package still includes them.
std::vector<std::string> pyi_imports(std::string_view pyi_text, const std::string& package);

// One package of a build that uses the cache.
struct CachedPackage {
  std::string name;
  std::string key;
  std::string entry_dir;  // <cache>/<name>-<key prefix>
  bool reused = false;
  double seconds = 0;     // time taken to compile or to find it
};

// What the cached packages import from outside themselves and the other
// cached packages (from the .pyi beside each compiled module), in order,
// each once. The list may name things that are no module (the compiler also
// lists "import a.b" where b is a name in a), so the caller keeps only the
// modules the compiler can find.
std::vector<std::string> cached_package_imports(const std::vector<CachedPackage>& packages);

// The top-level packages the cached ones import that the cache can take
// over as well: each name once, in order, none already cached and none the
// application's --nofollow-import-to patterns (in app_args) leave out. The
// caller keeps those installed as packages of their own (see
// is_installed_package_dir); the rest (the standard library, the
// workspace's) stays with the application.
std::vector<std::string> imported_top_levels(const std::vector<std::string>& imports,
                                             const std::vector<CachedPackage>& packages,
                                             const std::vector<std::string>& app_args);

// Whether a package folder is an installed distribution's (below a
// site-packages or dist-packages folder) rather than the standard library's.
bool is_installed_package_dir(const std::string& dir);

// The application's compiler arguments for a build that takes the given
// packages from the cache: each is not followed (its --include-package,
// --include-package-data and --include-module entries go), and each module
// of imports is included (once).
std::vector<std::string> app_args_with_cache(const std::vector<std::string>& args,
                                             const std::vector<CachedPackage>& packages,
                                             const std::vector<std::string>& imports);

// What a cached build needs from outside: the compiler's identity and a way
// to run it on one package's argument list, writing into an output folder.
struct PackageCompiler {
  std::function<std::string()> identity;
  std::function<void(const std::vector<std::string>& args)> run;
};

// Each package from the cache, or compiled into it when its key is not
// there; says which, with times. packages: (name, folder) pairs.
std::vector<CachedPackage> prepare_cached_packages(
    const std::string& cache_dir, const std::vector<std::pair<std::string, std::string>>& packages,
    const std::vector<std::string>& app_args, const PackageCompiler& compiler);

// Copies each cached package into an application folder: the compiled
// module at its top, and the package's other files (data, extension modules
// of its own) in the package's folder, where its compiled code looks.
void install_cached_packages(const std::vector<CachedPackage>& packages, const std::string& dist_dir);

// Removes the entries used least recently until the cache holds at most
// limit_bytes, never one named in keep. Returns the bytes removed.
uint64_t prune_package_cache(const std::string& cache_dir, uint64_t limit_bytes,
                             const std::set<std::string>& keep);

// Removes every entry; returns how many there were.
size_t clear_package_cache(const std::string& cache_dir);

}  // namespace tesmor::release
