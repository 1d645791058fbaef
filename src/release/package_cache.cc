/*
 * Caches third-party packages compiled on their own as extension modules, so a later build can
 * ship the cached module instead of compiling the package again. prepare_cached_packages works out
 * each package's compiler arguments and a key hashing everything that shapes the compile. It then
 * reuses the entry folder holding that key, or compiles into a private work folder and renames it
 * into place. app_args_with_cache rewrites the application's compile to skip those packages while
 * still including what they import. install_cached_packages copies modules and files into the
 * output folder. A "used" stamp's time per entry drives prune_package_cache's least-recently-used
 * removal.
 */
#include "release/package_cache.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/error.h"
#include "core/fnmatch.h"
#include "core/fs.h"
#include "core/lru.h"
#include "core/output.h"
#include "core/sha256.h"
#include "core/text.h"

namespace tesmor::release {

namespace {

// Inside an entry: the compiled module (and the .pyi the compiler writes
// beside it), the package's other files, and the file whose time says when
// the entry was last used.
constexpr const char* kModuleDir = "module";
constexpr const char* kFilesDir = "files";
constexpr const char* kUsedStamp = "used";
// The key file holds the full key, because the folder name carries only its first 16 hex
// characters.
constexpr const char* kKeyFile = "key";

bool is_python_source(const std::string& name) {
  // .pyc files count as source too, so they are never copied as data files.
  return ends_with(name, ".py") || ends_with(name, ".pyc");
}

// Every file below dir as paths relative to it, sorted, __pycache__ left out.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  walk(dir, [&](const std::string& dirpath, std::vector<std::string>& dirs, std::vector<std::string>& files) {
    // Taking it out of dirs keeps the walk from going into it.
    std::erase(dirs, std::string("__pycache__"));
    std::string rel = dirpath.size() > dir.size() ? dirpath.substr(dir.size() + 1) : "";
    for (const std::string& f : files) out.push_back(rel.empty() ? f : rel + "/" + f);
  });
  // Sorting makes the key independent of the order directories are listed in.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t tree_size(const std::string& dir) {
  uint64_t total = 0;
  walk(dir, [&](const std::string& dirpath, std::vector<std::string>&, std::vector<std::string>& files) {
    struct stat st;
    for (const std::string& f : files)
      if (::lstat(path_join(dirpath, f).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  });
  return total;
}

double mtime_of(const std::string& path) {
  struct stat st;
  // A missing stamp reads as time 0, so that entry looks least recently used.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// Rewriting the file empty updates its modification time, which is what marks an entry as used.
void touch(const std::string& path) { write_file(path, ""); }

bool option_is(const std::string& arg, std::string_view option) {
  // "--lto" matches "--lto" and "--lto=no" but not "--ltox".
  return starts_with(arg, option) && (arg.size() == option.size() || arg[option.size()] == '=');
}

std::string option_value(const std::string& arg) {
  size_t eq = arg.find('=');
  // An option without '=' yields "".
  return eq == std::string::npos ? "" : arg.substr(eq + 1);
}

bool in_package(const std::string& module, const std::string& package) {
  // "PIL" covers "PIL" and "PIL.Image" but not "PILLOW".
  return module == package || starts_with(module, package + ".");
}

std::string extension_module_in(const std::string& dir, const std::string& name) {
  for (const std::string& f : list_dir(dir))
    if (starts_with(f, name + ".") && (ends_with(f, ".so") || ends_with(f, ".pyd"))) return f;
  return "";
}

std::string seconds_text(double s) { return format_fixed(s, 1) + " s"; }

bool is_shared_object(const std::string& rel) {
  // ".so." catches versioned libraries such as "libz.so.1".
  return ends_with(rel, ".so") || rel.find(".so.") != std::string::npos || ends_with(rel, ".pyd");
}

// Folders beside the package that its extension modules load libraries from
// ("$ORIGIN/../pillow.libs" in their search path, as wheels repaired for
// manylinux have it): the standalone build would have copied those
// libraries, so the cache keeps the folder and ships it beside the package.
std::set<std::string> sibling_library_dirs(const std::string& package_dir, const std::vector<std::string>& files) {
  static const std::string kMarker = "$ORIGIN/../";
  std::set<std::string> out;
  std::string parent = dir_name(package_dir);
  for (const std::string& rel : files) {
    if (!is_shared_object(rel)) continue;
    std::string data = read_file(path_join(package_dir, rel));
    // The marker itself climbs one level from the file's folder. A file at the package's top
    // (depth 0) reaches the parent with no extra "../", while "sub/x.so" (depth 1) needs one.
    size_t depth = std::count(rel.begin(), rel.end(), '/');  // folders between the file and the package
    for (size_t at = data.find(kMarker); at != std::string::npos; at = data.find(kMarker, at + 1)) {
      size_t start = at + kMarker.size();
      // Deeper files climb further up: "$ORIGIN/../../x.libs" from PIL/sub/.
      size_t climbs = 0;
      while (data.compare(start, 3, "../") == 0) start += 3, ++climbs;
      // Paths that land anywhere other than the package's parent folder are ignored.
      if (climbs != depth) continue;
      // The name ends at a search-path separator ':', the NUL ending the string inside the binary,
      // or a '/'.
      size_t end = data.find_first_of(std::string(":\0/", 3), start);
      std::string name = data.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (name.empty() || name == "." || name == ".." || !ends_with(name, ".libs")) continue;
      // A symlinked folder is not taken.
      if (is_dir(path_join(parent, name)) && !is_symlink(path_join(parent, name))) out.insert(name);
    }
  }
  return out;
}

}  // namespace

std::string package_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::string base;
  // A non-empty XDG_CACHE_HOME wins. Otherwise the base is $HOME/.cache, or ./.cache when HOME is
  // unset or empty.
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = path_join(home && *home ? home : ".", ".cache");
  }
  return path_join(path_join(base, "tesmor"), "packages");
}

std::vector<std::string> package_compiler_args(const std::string& name, const std::string& package_dir,
                                               const std::vector<std::string>& app_args) {
  // Element 0 is carried over as the program name, as in the application's argument list.
  std::vector<std::string> args = {app_args.empty() ? "Tesmor" : app_args[0], "--mode=package",
                                   package_dir};
  for (size_t i = 1; i < app_args.size(); ++i) {
    const std::string& a = app_args[i];
    // --enable-plugin is kept unless it names tk-inter, so "--enable-plugin=x" is kept. Otherwise
    // only the listed options pass. Everything else, such as application includes, is dropped.
    if (option_is(a, "--enable-plugin") ? option_value(a) != "tk-inter"
        : option_is(a, "--disable-plugin") || option_is(a, "--module-parameter") ||
              option_is(a, "--lto") || option_is(a, "--jobs") || option_is(a, "--show-progress") ||
              option_is(a, "--assume-yes-for-downloads")) {
      args.push_back(a);
    } else if (option_is(a, "--nofollow-import-to") && starts_with(option_value(a), name + ".")) {
      args.push_back(a);
    }
  }
  return args;
}

std::string package_key(const std::string& name, const std::string& package_dir,
                        const std::string& compiler_identity, const std::vector<std::string>& args) {
  Sha256 h;
  auto field = [&](std::string_view s) {
    // Each field is hashed as "<length>:<bytes>", so "ab"+"c" and "a"+"bc" hash differently.
    h.update(std::to_string(s.size()) + ":");
    h.update(s);
  };
  // A fixed first field; changing it would give every existing entry a different key.
  field("tesmor package cache 2");
  field(name);
  // Not the interpreter's path (each virtual environment has its own, with
  // the same Python and packages) nor the compiler's answer about updates
  // (it depends on the network): neither changes what it makes.
  std::string identity;
  for (std::string_view line : split_lines(compiler_identity))
    if (!starts_with(line, "Executable:") && !starts_with(line, "Update status:"))
      identity.append(line).push_back('\n');
  field(identity);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Job count, output folder and the package's path do not change the compiled result. The same
    // package in another environment therefore gets the same key.
    if (option_is(a, "--jobs") || option_is(a, "--output-dir") || a == package_dir) continue;
    field(a);
  }
  // Each file's relative path and content hash, in sorted order, so any edited, added or removed
  // file changes the key.
  for (const std::string& rel : files_below(package_dir)) {
    field(rel);
    field(sha256_file_hex(path_join(package_dir, rel)));
  }
  return to_hex(h.finish());
}

std::vector<std::string> pyi_imports(std::string_view pyi_text, const std::string& package) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view line : split_lines(pyi_text)) {
    line = strip(line);
    if (!starts_with(line, "import ")) continue;
    std::string module(strip(line.substr(7)));
    // Only "import x" naming one module is taken; "import a, b" and "import a as b" are skipped.
    if (module.empty() || module.find_first_of(" ,;") != std::string::npos) continue;
    // Imports inside the package itself and repeats are dropped; order of first appearance is
    // kept.
    if (in_package(module, package) || !seen.insert(module).second) continue;
    out.push_back(module);
  }
  return out;
}

namespace {

bool in_any(const std::string& module, const std::vector<CachedPackage>& packages) {
  return std::any_of(packages.begin(), packages.end(),
                     [&](const CachedPackage& p) { return in_package(module, p.name); });
}

}  // namespace

std::vector<std::string> cached_package_imports(const std::vector<CachedPackage>& packages) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const CachedPackage& p : packages) {
    // The .pyi is optional; a package without one adds no imports.
    std::string pyi = path_join(path_join(p.entry_dir, kModuleDir), p.name + ".pyi");
    if (!path_exists(pyi)) continue;
    for (const std::string& m : pyi_imports(read_file(pyi), p.name))
      if (!in_any(m, packages) && seen.insert(m).second) out.push_back(m);
  }
  return out;
}

namespace {

// Whether a --nofollow-import-to pattern covers a module: the module itself,
// anything below it, or a shell pattern ("*.tests") matching the name or one
// of its parents, as the compiler reads them.
bool not_followed(const std::string& module, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    for (std::string name = module;;) {
      // For module "pkg.tests.x" and pattern "*.tests", "pkg.tests.x" fails, then the parent
      // "pkg.tests" matches.
      if (name == p || fnmatch(name, p)) return true;
      size_t dot = name.rfind('.');
      if (dot == std::string::npos) break;
      // Cutting at the last dot moves to the parent; a name without a dot ends the loop.
      name.resize(dot);
    }
  }
  return false;
}

std::vector<std::string> nofollow_patterns(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args)
    if (option_is(a, "--nofollow-import-to")) out.push_back(option_value(a));
  return out;
}

}  // namespace

std::vector<std::string> imported_top_levels(const std::vector<std::string>& imports,
                                             const std::vector<CachedPackage>& packages,
                                             const std::vector<std::string>& app_args) {
  std::vector<std::string> nofollow = nofollow_patterns(app_args);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& m : imports) {
    // "a.b.c" gives "a"; a name without a dot is taken whole, and one starting with '.' gives ""
    // and is skipped.
    std::string top = m.substr(0, m.find('.'));
    if (top.empty() || in_any(top, packages) || not_followed(top, nofollow) || !seen.insert(top).second)
      continue;
    out.push_back(top);
  }
  return out;
}

bool is_installed_package_dir(const std::string& dir) {
  // A substring test on the path. The marker needs slashes on both sides, so
  // ".../site-packages/PIL" matches while a path ending in "site-packages" does not.
  for (const char* marker : {"/site-packages/", "/dist-packages/"})
    if (dir.find(marker) != std::string::npos) return true;
  return false;
}

std::vector<std::string> app_args_with_cache(const std::vector<std::string>& args,
                                             const std::vector<CachedPackage>& packages,
                                             const std::vector<std::string>& imports) {
  std::vector<std::string> out;
  std::set<std::string> included;
  // An import the application does not follow stays out: the cached
  // packages' lists name every optional import (numpy, jinja2, unittest),
  // and including one would compile what the plain build leaves out.
  std::vector<std::string> nofollow = nofollow_patterns(args);
  for (const std::string& a : args) {
    bool drop = (option_is(a, "--include-package") || option_is(a, "--include-package-data") ||
                 option_is(a, "--include-module")) &&
                in_any(option_value(a), packages);
    if (drop) continue;
    // Explicit includes are remembered so the loop below does not add them a second time.
    if (option_is(a, "--include-module")) included.insert(option_value(a));
    out.push_back(a);
  }
  // Excluding each cached package keeps the application's compile from compiling it again where
  // the application imports it.
  for (const CachedPackage& p : packages) out.push_back("--nofollow-import-to=" + p.name);
  for (const std::string& m : imports)
    if (!in_any(m, packages) && !not_followed(m, nofollow) && included.insert(m).second)
      out.push_back("--include-module=" + m);
  return out;
}

namespace {

// Compiles one package into a new entry: a private folder beside the
// entries, renamed into place once complete, so an interrupted compile never
// leaves an entry that looks usable.
void compile_entry(const std::string& cache_dir, const std::string& name, const std::string& package_dir,
                   const std::string& key, const std::vector<std::string>& args,
                   const PackageCompiler& compiler, const std::string& entry_dir) {
  // The process id in the name lets remove_stale_work_dirs tell whether the owning build still
  // runs.
  std::string work = path_join(cache_dir, ".tmp-" + name + "-" + std::to_string(::getpid()));
  // A leftover folder from an earlier process with the same id is cleared first.
  if (path_lexists(work)) remove_tree(work);
  make_dirs(work);
  try {
    std::string out = path_join(work, "out");
    std::vector<std::string> run_args = args;
    run_args.push_back("--output-dir=" + out);
    compiler.run(run_args);
    std::string module = extension_module_in(out, name);
    // No .so or .pyd for the package is an error; the catch below removes the work folder.
    if (module.empty())
      throw Error("the compiler made no extension module for package " + name + " in " + out);
    std::string entry = path_join(work, "entry");
    std::string module_dir = path_join(entry, kModuleDir);
    make_dirs(module_dir);
    copy_file_with_metadata(path_join(out, module), path_join(module_dir, module));
    // The .pyi is copied when the compiler wrote one; cached_package_imports reads it later.
    if (std::string pyi = path_join(out, name + ".pyi"); path_exists(pyi))
      copy_file_contents(pyi, path_join(module_dir, name + ".pyi"));
    // Data files and the package's own extension modules, as it ships them,
    // and the library folders those load from; laid out as in the
    // application folder.
    std::string files = path_join(entry, kFilesDir);
    std::vector<std::string> own = files_below(package_dir);
    for (const std::string& rel : own) {
      // Python sources are skipped because they live in the compiled module.
      if (is_python_source(rel)) continue;
      std::string dst = path_join(path_join(files, name), rel);
      make_dirs(dir_name(dst));
      copy_file_with_metadata(path_join(package_dir, rel), dst);
    }
    for (const std::string& libs : sibling_library_dirs(package_dir, own))
      copy_tree(path_join(dir_name(package_dir), libs), path_join(files, libs));
    // entry_matches compares this key on later builds.
    write_file(path_join(entry, kKeyFile), key + "\n");
    // A fresh entry starts out as just used.
    touch(path_join(entry, kUsedStamp));
    // If the rename fails but entry_dir already exists as a folder, for example because a
    // concurrent build finished the same key first, that entry is kept and no error is raised.
    if (::rename(entry.c_str(), entry_dir.c_str()) != 0 && !is_dir(entry_dir)) throw_os_error(entry_dir);
  } catch (...) {
    // Any failure removes the work folder before the error propagates.
    remove_tree_noexcept(work);
    throw;
  }
  // On success only the compiler's output is left in the work folder, since the entry has moved
  // out.
  remove_tree_noexcept(work);
}

// The work folders of compiles whose build is gone (killed, or the machine
// went down): ".tmp-<name>-<pid>" where no process <pid> runs any more.
void remove_stale_work_dirs(const std::string& cache_dir) {
  for (const std::string& name : list_dir(cache_dir)) {
    if (!starts_with(name, ".tmp-")) continue;
    // The last dash is used, so package names containing dashes still yield the process id.
    size_t dash = name.rfind('-');
    std::string pid_text = name.substr(dash + 1);
    // Non-numeric or over-long suffixes are skipped. At most 9 digits keeps the value within stol
    // and pid_t.
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 only checks whether the process exists. EPERM means it exists under another user,
    // so its folder is kept, as is this process's own.
    if (pid == ::getpid() || (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    std::string path = path_join(cache_dir, name);
    if (is_dir(path) && !is_symlink(path)) remove_tree_noexcept(path);
  }
}

bool entry_matches(const std::string& entry_dir, const std::string& key) {
  if (!is_dir(entry_dir)) return false;
  try {
    // strip drops the newline compile_entry writes. An unreadable key file counts as a mismatch,
    // so the entry is rebuilt.
    return std::string(strip(read_file(path_join(entry_dir, kKeyFile)))) == key;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

std::vector<CachedPackage> prepare_cached_packages(
    const std::string& cache_dir, const std::vector<std::pair<std::string, std::string>>& packages,
    const std::vector<std::string>& app_args, const PackageCompiler& compiler) {
  make_dirs(cache_dir);
  // Stale work folders are cleared before any compile starts.
  remove_stale_work_dirs(cache_dir);
  // The compiler's identity is asked once and shared by every package's key.
  std::string identity = compiler.identity();
  std::vector<CachedPackage> out;
  for (const auto& [name, dir] : packages) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = package_compiler_args(name, dir, app_args);
    CachedPackage p;
    p.name = name;
    p.key = package_key(name, dir, identity, args);
    // The folder name carries 16 hex characters of the key; the key file inside holds the full
    // value.
    p.entry_dir = path_join(cache_dir, name + "-" + p.key.substr(0, 16));
    if (entry_matches(p.entry_dir, p.key)) {
      p.reused = true;
      // Refreshing the stamp protects a reused entry from the next pruning.
      touch(path_join(p.entry_dir, kUsedStamp));
    } else {
      // A folder with this name but a different or unreadable key is removed before compiling
      // again.
      if (path_lexists(p.entry_dir)) remove_tree(p.entry_dir);
      print_line("[builder] package cache: compiling " + name + " (key " + p.key.substr(0, 16) + ")");
      compile_entry(cache_dir, name, dir, p.key, args, compiler, p.entry_dir);
    }
    // The timing covers hashing plus either the reuse check or the compile.
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_line(std::string("[builder] package cache: ") + (p.reused ? "reused " : "compiled ") + name +
               " (key " + p.key.substr(0, 16) + ", " + seconds_text(p.seconds) + ")");
    out.push_back(std::move(p));
  }
  return out;
}

void install_cached_packages(const std::vector<CachedPackage>& packages, const std::string& dist_dir) {
  for (const CachedPackage& p : packages) {
    std::string module_dir = path_join(p.entry_dir, kModuleDir);
    std::string module = extension_module_in(module_dir, p.name);
    if (module.empty()) throw Error("package cache entry " + p.entry_dir + " holds no compiled module");
    // The module goes to the top of dist_dir. The files tree already holds "<name>/..." and the
    // "*.libs" folders, so copying it to dist_dir lays them out as the application expects.
    copy_file_with_metadata(path_join(module_dir, module), path_join(dist_dir, module));
    std::string files = path_join(p.entry_dir, kFilesDir);
    // An entry has a files folder only when the package had files other than Python sources.
    if (!is_dir(files)) continue;
    for (const std::string& rel : files_below(files)) {
      std::string dst = path_join(dist_dir, rel);
      make_dirs(dir_name(dst));
      copy_file_with_metadata(path_join(files, rel), dst);
    }
  }
}

uint64_t prune_package_cache(const std::string& cache_dir, uint64_t limit_bytes,
                             const std::set<std::string>& keep) {
  if (!is_dir(cache_dir)) return 0;
  std::vector<CacheEntry> entries;
  for (const std::string& name : list_dir(cache_dir)) {
    std::string path = path_join(cache_dir, name);
    // Dot-named folders, such as the ".tmp-" work folders, and symlinks are not entries.
    if (!is_dir(path) || is_symlink(path) || starts_with(name, ".")) continue;
    // Age comes from the used stamp's time, size from every file below the entry.
    entries.push_back({path, mtime_of(path_join(path, kUsedStamp)), tree_size(path)});
  }
  uint64_t removed = 0;
  for (const CacheEntry& e :
       least_recently_used(std::move(entries), limit_bytes, [&](const std::string& p) { return keep.count(p) > 0; })) {
    remove_tree(e.key);
    print_line("[builder] package cache: removed " + base_name(e.key) + " (least recently used)");
    // The sum of the removed entries' sizes in bytes is returned.
    removed += e.size;
  }
  return removed;
}

size_t clear_package_cache(const std::string& cache_dir) {
  if (!is_dir(cache_dir)) return 0;
  size_t n = 0;
  for (const std::string& name : list_dir(cache_dir)) {
    std::string path = path_join(cache_dir, name);
    if (is_dir(path) && !is_symlink(path)) {
      remove_tree(path);
      // Work folders are removed too but not counted, so the count is of cache entries only.
      if (!starts_with(name, ".")) ++n;
    }
  }
  return n;
}

}  // namespace tesmor::release
