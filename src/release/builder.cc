/*
 * Runs the build command. It reads the community key (from CI or the host) and the release signing
 * keys, loads the build settings, and checks the required packages. It then assembles the compiler
 * arguments, optionally compiles outside packages through a package cache, and runs the compiler.
 * Last, it renames the output folder, writes the manifest and writes build.json into that folder.
 * BuildHost supplies everything that needs the interpreter, and the elapsed time is printed on
 * success or on failure.
 */
#include "release/builder.h"

#include <algorithm>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/process.h"
#include "core/baseurl.h"
#include "core/server_url.h"
#include "core/text.h"
#include "release/config.h"
#include "release/launcher.h"
#include "release/manifest.h"
#include "release/package_cache.h"
#include "sign/release_keys.h"
#include "release/preflight.h"

namespace tesmor::release {

namespace {

// An unset variable and an empty one both read as "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Process name as ps shows it: the kernel's comm, or the executable's base
// name when comm was cut to its 15 characters.
std::string process_name(const std::string& pid) {
  std::string comm;
  try {
    comm = read_file("/proc/" + pid + "/comm");
  } catch (const Error&) {
    return "";
  }
  // Trims the trailing newline the kernel ends comm with.
  comm.resize(rstrip_char(comm, '\n').size());
  // The kernel keeps at most 15 characters of comm, so a name of that length may have been cut.
  // argv[0] is the first NUL-separated field of cmdline, and its base name replaces comm when it
  // extends it. For example, comm "myapplication-s" and argv0 "myapplication-server" give the
  // latter.
  if (comm.size() >= 15) {
    try {
      std::string cmdline = read_file("/proc/" + pid + "/cmdline");
      std::string argv0 = base_name(cmdline.substr(0, cmdline.find('\0')));
      if (starts_with(argv0, comm)) return argv0;
    } catch (const Error&) {
    }
  }
  return comm;
}

// Accepts ASCII letters, digits and underscore, not starting with a digit, so dotted or path-like
// names are rejected.
bool is_identifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The top-level packages of the include list that come from outside the
// workspace: what the package cache compiles once and reuses. The
// workspace's own packages are always compiled with the application.
std::vector<std::pair<std::string, std::string>> cacheable_packages(const BuildHost& host,
                                                                    const BuildConfig& config,
                                                                    const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& p : merged(kDefaultIncludePackages, config, "include_packages"))
    if (is_identifier(p)) names.push_back(p);  // top-level names only; nothing that reads as a path
  std::vector<std::string> dirs = host.package_dirs(names);
  std::vector<std::pair<std::string, std::string>> out;
  std::string inside = absolute_path(root) + "/";
  // names and dirs are walked in parallel, stopping at the shorter one; an empty dir means the
  // host found no such package.
  for (size_t i = 0; i < names.size() && i < dirs.size(); ++i) {
    if (dirs[i].empty()) continue;
    std::string dir = absolute_path(dirs[i]);
    // Appending "/" to both sides makes the prefix test match whole path components: /w/app/pkg/
    // is inside /w/app/, but /w/application/ is not.
    if (starts_with(dir + "/", inside)) continue;
    out.emplace_back(names[i], dir);
  }
  return out;
}

// How far the cache follows the imports of cached packages into other
// installed packages: django -> asgiref -> typing_extensions is two rounds.
constexpr int kImportRounds = 4;

// Of the top-level names given, the packages installed in the environment
// (site-packages) outside the workspace, with their folders.
std::vector<std::pair<std::string, std::string>> installed_packages(const BuildHost& host,
                                                                    const std::vector<std::string>& names,
                                                                    const std::string& root) {
  std::vector<std::string> usable;
  for (const std::string& n : names)
    if (is_identifier(n)) usable.push_back(n);
  std::vector<std::string> dirs = host.package_dirs(usable);
  std::vector<std::pair<std::string, std::string>> out;
  std::string inside = absolute_path(root) + "/";
  for (size_t i = 0; i < usable.size() && i < dirs.size(); ++i) {
    if (dirs[i].empty()) continue;
    std::string dir = absolute_path(dirs[i]);
    // Besides excluding the workspace, only folders that is_installed_package_dir accepts are
    // kept, so imports that resolve anywhere else are not cached.
    if (starts_with(dir + "/", inside) || !is_installed_package_dir(dir)) continue;
    out.emplace_back(usable[i], dir);
  }
  return out;
}

// The compiler's --version text: its version, Python's, the platform.
std::string compiler_identity(const std::string& python) {
  std::string text;
  // Joins every output line of the --version run into one text. A nonzero exit aborts with the
  // same message as a failed compile.
  int code = run_streaming({python, "-m", compiler_module(), "--version"},
                           [&](std::string_view line) { text += line; });
  if (code != 0) throw Error("Tesmor compilation failed, exit code: " + std::to_string(code));
  return text;
}

}  // namespace

void kill_app_process(const std::string& app_name) {
  // Matching is by prefix on lower-cased names, so app "Demo" also matches processes named
  // "demo-helper" or "DEMO2".
  std::string target = to_lower_ascii(app_name);
  std::string self = std::to_string(::getpid());
  for (const std::string& pid : running_pids()) {
    if (pid == self) continue;  // never the builder itself
    std::string name = to_lower_ascii(process_name(pid));
    if (!starts_with(name, target)) continue;
    // SIGKILL cannot be caught or ignored. ESRCH means the process ended between listing and
    // killing it, so it is not reported.
    if (::kill(std::stoi(pid), SIGKILL) == 0) {
      print_line("[builder] killed leftover process: " + name + " (PID " + pid + ")");
    } else if (errno != ESRCH) {
      print_line("[builder] failed to kill process " + name + ": " + std::strerror(errno));
    }
  }
}

void rename_dist_folder(const std::string& app_name, const std::string& folder_name) {
  std::string src = path_join("build", app_name + ".dist");
  std::string dst = path_join("build", folder_name);
  // Any existing destination is removed first: a real folder recursively, a file or symlink by
  // unlinking, so a symlinked folder's target stays untouched.
  if (path_lexists(dst)) {
    if (is_dir(dst) && !is_symlink(dst)) remove_tree(dst);
    else remove_file(dst);
  }
  if (is_dir(src)) {
    move_path(src, dst);
    print_line("[builder] renamed: " + src + " -> " + dst);
  } else if (std::string bundle = path_join("build", app_name + ".app"); is_dir(bundle)) {
    move_path(bundle, dst);
    print_line("[builder] renamed (.app): " + bundle + " -> " + dst);
  } else {
    print_line("[builder] warning: neither " + src + " nor .app bundle exists");
  }
  // Each removed node_modules is erased from dirs so the walk does not descend into it; erase's
  // returned iterator keeps the loop valid.
  walk(dst, [](const std::string& dirpath, std::vector<std::string>& dirs, std::vector<std::string>&) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (*it == "node_modules") {
        std::string path = path_join(dirpath, *it);
        remove_tree(path);
        print_line("[builder] removed: " + path);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  });
}

std::string elapsed_text(double seconds) {
  // For example, 125.34 s gives minutes 2 and rest 5.34, printed as "2 min 5.3 sec".
  double minutes = std::floor(seconds / 60);
  double rest = std::fmod(seconds, 60);
  // fmod keeps the sign of a negative input, so rest is shifted to match floor's rounding down: -5
  // s gives -1 min 55.0 sec.
  if (rest < 0) rest += 60;
  return "total build time: " + std::to_string(static_cast<long long>(minutes)) + " min " +
         format_fixed(rest, 1) + " sec";
}

void build(const BuildHost& host, const BuildOptions& options) {
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto print_elapsed = [&] {
    print_line("");
    print_line("[builder] " + elapsed_text(seconds()));
  };
  try {
    // CI is recognised by GITHUB_ACTIONS=true or either of the two Gitee variables. In CI the key
    // must come from COMMUNITY_KEY, with no fallback to the host.
    bool ci = env("GITHUB_ACTIONS") == "true" || !env("GITEE_PIPELINE_NAME").empty() ||
              !env("GITEE_REPO").empty();
    std::string community_key;
    if (ci) {
      community_key = env("COMMUNITY_KEY");
      if (community_key.empty()) {
        std::string line = "[builder] CI environment detected but COMMUNITY_KEY is not set";
        print_line(line);
        throw Error(line);
      }
    } else {
      community_key = host.community_key();
    }

    // The release signing keys the installations will trust (public halves
    // only), read before the compiler runs so a bad file fails at once.
    std::vector<sign::PublicKey> public_keys;
    // With no public key file, build.json gets no PUBLIC_KEYS entry.
    if (path_exists(sign::kPublicKeyFile)) {
      public_keys = sign::parse_public_key_file(read_text_file(sign::kPublicKeyFile));
      // A revoked key is never shipped, even when signing.pub still lists it.
      std::vector<std::string> revoked = sign::read_revoked(current_dir());
      std::erase_if(public_keys, [&](const sign::PublicKey& k) {
        return std::find(revoked.begin(), revoked.end(), k.id_text()) != revoked.end();
      });
      // This is an error only when the file exists and no key is left, whether none parsed or all
      // were revoked.
      if (public_keys.empty()) throw Error(std::string(sign::kPublicKeyFile) + " holds no public key");
    }

    std::optional<toml::table> table = load_build_table();
    BuildConfig config = table ? to_build_config(*table) : BuildConfig{};
    // The address the application will check: the same rule publish follows
    // (TESMOR_SERVER_URL, else builder.toml, else the compiled-in base URL,
    // which the application falls back to by itself).
    ServerAddress server =
        choose_server_url("", table ? server_url_setting(*table) : std::nullopt, baseurl());
    std::optional<std::string> server_url;
    // SERVER_URL is written to build.json only when the address came from the environment or the
    // build settings.
    if (server.source != "the library's base URL") server_url = server.url;
    PackageCacheSetting cache_setting = table ? package_cache_setting(*table) : PackageCacheSetting{};
    // Static libpython is on unless the settings turn it off; when off, a flag is inserted into
    // the arguments below.
    const bool static_libpython = table ? static_libpython_setting(*table) : true;
    // The stand-in compiler has no package mode; a trial build compiles nothing to keep.
    if (options.standin) cache_setting.enabled = false;
    std::string cache_dir = package_cache_dir();
    if (options.clear_cache) {
      size_t n = clear_package_cache(cache_dir);
      print_line("[builder] package cache: cleared " + std::to_string(n) + " package(s) in " + cache_dir);
    }

    std::string app_name = env("APP_NAME"), version = env("BASE_VERSION");
    // Both APP_NAME and BASE_VERSION must be set to skip the launcher; if either is empty, both
    // come from read_launcher_meta.
    if (app_name.empty() || version.empty()) std::tie(app_name, version) = read_launcher_meta();
    print_line("[builder] app: " + app_name + "  version: " + version);

    host.generate_apps_json();

    Platform p = get_platform();
    std::string folder_name = version_folder_name(app_name, version, p.display);
    print_line("[builder] platform: " + p.display + " (" + p.os_label + "/" + p.arch + ")");

    print_line("[builder] update server: " + server.url + " (from " + server.source + ")");

    std::string python = host.python_executable();
    if (options.standin) {
      host.set_env("TESMOR_COMPILER", "standin_compiler");
      print_line("[builder] stand-in build: the stand-in compiler lays out the application folder without "
                 "compiling (not a release to ship)");
      preflight(config, host.missing_packages, python, /*pass_over_packages=*/true);
    } else {
      preflight(config, host.missing_packages, python);
    }

    std::string main_script = app_name + ".py";
    // The compiler's main script is <app>.py, a copy of launcher.py that is deleted once the
    // manifest is written.
    copy_file_contents("launcher.py", main_script);

    std::string root = current_dir();
    host.set_env("DJANGO_SETTINGS_MODULE", "tesmor.server.server.settings");
    host.set_env("RUN_MAIN", "true");
    // Uses ';' on Windows and ':' elsewhere, with the workspace root ahead of its tesmor folder.
    host.set_env("PYTHONPATH", root + (p.os_label == "windows" ? ";" : ":") + path_join(root, "tesmor"));
    host.set_env("PYTHONIOENCODING", "utf-8");

    std::vector<std::string> args = build_compiler_args(app_name, version, p.os_label, p.icon_arg, config);
    if (!static_libpython) {
      // Before compiler_args, which keep the last word.
      auto extra = config.find("compiler_args");
      // For example, with compiler_args ["--x", "--y"] the insert point is end()-2, giving "...
      // --static-libpython=no --x --y"; without compiler_args the flag is appended.
      args.insert(args.end() - static_cast<std::ptrdiff_t>(extra == config.end() ? 0 : extra->second.size()),
                  "--static-libpython=no");
    }
    std::vector<CachedPackage> cached;
    if (cache_setting.enabled) {
      print_line("[builder] package cache: " + cache_dir);
      PackageCompiler compiler{[&] { return compiler_identity(python); },
                               [&](const std::vector<std::string>& a) { run_compiler(a, python); }};
      // The include list's packages, then what they import from other
      // installed packages (django's asgiref and sqlparse), and so on: what
      // the application would otherwise compile again on every build.
      std::vector<std::pair<std::string, std::string>> pending = cacheable_packages(host, config, root);
      // Runs at most kImportRounds rounds. Each round caches the pending packages, then looks up
      // installed packages outside the workspace among what the cached ones import, and those
      // become the next round's work.
      for (int round = 0; !pending.empty() && round < kImportRounds; ++round) {
        std::vector<CachedPackage> got = prepare_cached_packages(cache_dir, pending, args, compiler);
        cached.insert(cached.end(), got.begin(), got.end());
        pending = installed_packages(host, imported_top_levels(cached_package_imports(cached), cached, args), root);
      }
      // The application's arguments are rebuilt from the cached set and from those of its imports
      // the host can find.
      args = app_args_with_cache(args, cached, host.findable_modules(cached_package_imports(cached)));
    }
    run_compiler(args, python);
    kill_app_process(app_name);
    rename_dist_folder(app_name, folder_name);
    if (cache_setting.enabled) {
      // Cached packages are copied into the renamed folder, so this step has to come after
      // rename_dist_folder.
      install_cached_packages(cached, path_join("build", folder_name));
      size_t reused = std::count_if(cached.begin(), cached.end(), [](const CachedPackage& c) { return c.reused; });
      print_line("[builder] package cache: " + std::to_string(reused) + " package(s) reused, " +
                 std::to_string(cached.size() - reused) + " compiled");
      std::set<std::string> keep;
      for (const CachedPackage& c : cached) keep.insert(c.entry_dir);
      // limit_mb << 20 turns megabytes into bytes (500 becomes 524288000). The entries this build
      // used are passed as keep.
      prune_package_cache(cache_dir, cache_setting.limit_mb << 20, keep);
    }
    generate_manifest(app_name, version, p.os_label, p.arch, folder_name);
    if (path_exists(main_script)) remove_file(main_script);

    std::string dist_dir = path_join("build", folder_name);
    std::string build_json = path_join(dist_dir, "build.json");
    // COMMUNITY_KEY is always written; PUBLIC_KEYS and SERVER_URL are written only when present.
    rapidjson::Document doc(rapidjson::kObjectType);
    doc.AddMember("COMMUNITY_KEY", rapidjson::Value(community_key.c_str(), doc.GetAllocator()),
                  doc.GetAllocator());
    if (!public_keys.empty()) {
      const std::vector<sign::PublicKey>& keys = public_keys;
      rapidjson::Value list(rapidjson::kArrayType);
      for (const sign::PublicKey& k : keys)
        list.PushBack(rapidjson::Value(k.base64().c_str(), doc.GetAllocator()), doc.GetAllocator());
      doc.AddMember("PUBLIC_KEYS", list, doc.GetAllocator());
      print_line("[builder] signing keys: " + std::to_string(keys.size()) + " from " + sign::kPublicKeyFile);
    }
    if (server_url)
      doc.AddMember("SERVER_URL", rapidjson::Value(server_url->c_str(), doc.GetAllocator()),
                    doc.GetAllocator());
    write_file_atomic(build_json, to_pretty_json(doc));

    print_line("[builder] build.json: " + build_json);
    print_line("");
    print_line("[builder] build complete!");
    print_line("[builder] output dir: build/" + folder_name);
    print_line("[builder] manifest: build/" + manifest_file_name(app_name, p.os_label, p.arch));
  } catch (...) {
    // A failed build's time goes to stderr, with the error that follows it.
    print_failure("[builder] " + elapsed_text(seconds()));
    // Rethrown so the caller still receives the original error after the time is reported.
    throw;
  }
  // Reached only on success, because the catch block always rethrows.
  print_elapsed();
}

}  // namespace tesmor::release
