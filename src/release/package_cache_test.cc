/*
 * Tests the package cache's helpers against a fixed application argument list and throwaway
 * package folders laid out as pip lays them out. The argument and import functions are checked as
 * pure functions on that list. Building, reuse, installing and failure handling go through
 * prepare_cached_packages with FakeCompiler in place of the real compiler. FakeCompiler counts its
 * runs, so a test can tell a compile from a reuse. Pruning is checked by setting the modification
 * time of each entry's "used" file by hand.
 */
#include "release/package_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>

#include "core/error.h"
#include "core/fs.h"

namespace tesmor::release {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Each test gets its own folder, removed when the object goes out of scope; the destructor uses
// the noexcept removal so a failing test cannot throw from it.
struct TempDir {
  std::string path = make_temp_dir("tesmor-pkgcache-");
  ~TempDir() { remove_tree_noexcept(path); }
};

// Creates the parent folders first, so a test can write a file at any depth in one call.
void put(const std::string& path, const std::string& text) {
  make_dirs(dir_name(path));
  write_file(path, text);
}

// A package folder as pip lays one out: sources, a data file, an extension
// module of its own and byte code.
std::string make_package(const std::string& root, const std::string& name) {
  std::string dir = path_join(root, "site/" + name);
  put(dir + "/__init__.py", "from . import core\n");
  put(dir + "/core.py", "x = 1\n");
  put(dir + "/templates/page.html", "<p>page</p>\n");
  // The length 15 keeps the embedded NUL in the string, so the fake extension module names
  // "$ORIGIN/../<name>.libs" the way a loader path would; the next line fills that folder, and
  // "other.libs" is named by nothing, which the install test relies on.
  put(dir + "/_speedups.abi3.so", std::string("ELF\0$ORIGIN/../", 15) + name + ".libs\0rest");
  put(root + "/site/" + name + ".libs/libz-1234.so.1", "ELF libz");
  put(root + "/site/other.libs/libq.so", "ELF not used");
  put(dir + "/__pycache__/core.cpython-311.pyc", "stale");
  return dir;
}

// Holds "--lto" and "--jobs" twice each ("yes" then "no", 3 then 2); the package argument test
// checks for the later values.
const std::vector<std::string> kAppArgs = {
    "Tesmor", "Shop.py", "--mode=standalone", "--assume-yes-for-downloads", "--show-progress",
    "--lto=yes", "--jobs=3", "--product-name=Shop", "--linux-icon=logo.png",
    "--enable-plugin=tk-inter", "--enable-plugin=anti-bloat",
    "--module-parameter=django-settings-module=tesmor.server.server.settings", "--output-dir=build",
    "--output-filename=Shop", "--include-package=django", "--include-package-data=django",
    "--include-package=tomlkit", "--include-package=vantorelle", "--include-module=django.core.management",
    "--include-module=tesmor_cmd", "--nofollow-import-to=pandas.tests", "--nofollow-import-to=django.test",
    "--include-data-file=setup.ini=setup.ini", "--lto=no", "--jobs=2"};

// "--nofollow-import-to=pandas.tests" must go because it lies outside django, while "django.test"
// lies below it and stays.
TEST(PackageCache, PackageArgumentsKeepWhatShapesTheModuleOnly) {
  std::vector<std::string> a = package_compiler_args("django", "/site/django", kAppArgs);
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[1], "--mode=package");
  EXPECT_EQ(a[2], "/site/django");
  for (const char* kept : {"--enable-plugin=anti-bloat", "--lto=no", "--jobs=2", "--nofollow-import-to=django.test",
                           "--module-parameter=django-settings-module=tesmor.server.server.settings"})
    EXPECT_TRUE(has(a, kept)) << kept;
  // The executable's options, other packages and the plugin that only a
  // program has are no business of a package compiled on its own.
  for (const char* dropped : {"Shop.py", "--mode=standalone", "--output-dir=build", "--output-filename=Shop",
                              "--linux-icon=logo.png", "--enable-plugin=tk-inter", "--include-package=django",
                              "--include-package-data=django", "--nofollow-import-to=pandas.tests",
                              "--include-data-file=setup.ini=setup.ini", "--product-name=Shop"})
    EXPECT_FALSE(has(a, dropped)) << dropped;
}

TEST(PackageCache, KeyFollowsContentCompilerAndArgumentsOnly) {
  TempDir t;
  std::string dir = make_package(t.path, "pkg");
  std::vector<std::string> args = package_compiler_args("pkg", dir, kAppArgs);
  const std::string id = "4.4\nPython: 3.11.7\nOS: Linux\nArch: x86_64\n";
  const std::string key = package_key("pkg", dir, id, args);
  // The key is 64 characters, the hex length of a SHA-256 digest; the next line checks that the
  // same inputs always give the same key.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(package_key("pkg", dir, id, args), key);

  // Neither the number of C compilers, the output folder nor byte code
  // changes what gets compiled.
  std::vector<std::string> other_jobs = args;
  std::replace(other_jobs.begin(), other_jobs.end(), std::string("--jobs=2"), std::string("--jobs=7"));
  other_jobs.push_back("--output-dir=/elsewhere");
  EXPECT_EQ(package_key("pkg", dir, id, other_jobs), key);
  // A changed file under __pycache__ must leave the key unchanged, because that folder is skipped.
  put(dir + "/__pycache__/core.cpython-311.pyc", "newer byte code");
  EXPECT_EQ(package_key("pkg", dir, id, args), key);

  std::vector<std::string> lto = args;
  lto.push_back("--lto=yes");
  EXPECT_NE(package_key("pkg", dir, id, lto), key);
  // A different compiler version in the identity text must give a different key.
  EXPECT_NE(package_key("pkg", dir, "4.5\nPython: 3.11.7\nOS: Linux\nArch: x86_64\n", args), key);
  // The same compiler started from another virtual environment, or with
  // its update check answering otherwise, makes the same modules.
  const std::string venv = "4.4\nUpdate status: unavailable.\nPython: 3.11.7\nExecutable: /a/.venv/bin/python\n"
                           "OS: Linux\nArch: x86_64\n";
  // The identity with extra "Update status" and "Executable" lines gives the same key as the plain
  // one, so those lines must not enter the hash.
  EXPECT_EQ(package_key("pkg", dir, venv, args), key);
  std::string other = venv;
  // Swaps the interpreter path and the update answer; 3 and 11 are the lengths of "/a/" and
  // "unavailable".
  other.replace(other.find("/a/"), 3, "/b/").replace(other.find("unavailable"), 11, "up to date");
  EXPECT_EQ(package_key("pkg", dir, other, args), key);
  // The package name is part of the key, so the same folder under another name gets its own entry.
  EXPECT_NE(package_key("other", dir, id, args), key);

  put(dir + "/core.py", "x = 2\n");  // a new version of the package
  const std::string edited = package_key("pkg", dir, id, args);
  EXPECT_NE(edited, key);
  // Even an empty new file changes the key, because file paths are hashed as well as contents.
  put(dir + "/templates/extra.html", "");  // a new data file
  EXPECT_NE(package_key("pkg", dir, id, args), edited);
}

TEST(PackageCache, ImportsListedBesideTheCompiledModule) {
  const char* pyi =
      "# This file was generated by Nuitka\n"
      "from __future__ import annotations\n"
      "from pkg.api import parse as parse\n"
      "__name__ = ...\n"
      "# Modules used internally, to allow implicit dependencies to be seen:\n"
      "import os\n"
      "import pkg.core\n"
      "import pkg\n"
      "import asgiref.sync\n"
      "import os\n"
      "import  collections.abc  \n"
      "import a, b\n";
  // Only "import" lines count: "from" lines are ignored, and the package's own "pkg" and
  // "pkg.core" are dropped. The second "os" is dropped as a duplicate, the spaces around
  // "collections.abc" are trimmed, and the comma form "import a, b" yields nothing.
  EXPECT_EQ(pyi_imports(pyi, "pkg"), (std::vector<std::string>{"os", "asgiref.sync", "collections.abc"}));
  EXPECT_TRUE(pyi_imports("", "pkg").empty());
}

// A stand-in for the compiler's package mode: writes the module and its
// .pyi into the output folder, or fails as told.
struct FakeCompiler {
  int runs = 0;
  bool fail = false;
  bool no_module = false;
  std::string pyi = "import os\nimport json\n";
  // The run lambda captures this, so the FakeCompiler must outlive the PackageCompiler it returns;
  // tests keep it in scope for the whole call.
  PackageCompiler get() {
    return {[] { return std::string("4.4 Python 3.11"); },
            [this](const std::vector<std::string>& args) {
              ++runs;
              if (fail) throw Error("Tesmor compilation failed, exit code: 1");
              // The fake takes the output folder from the last argument and the package folder
              // from args[2], the position the argument test checks.
              std::string out = args.back().substr(std::string("--output-dir=").size());
              std::string name = base_name(args[2]);
              make_dirs(out);
              // With no_module set, only the .pyi is written, as when a compile ends without
              // producing its module.
              if (!no_module) write_file(path_join(out, name + ".cpython-311-x86_64-linux-gnu.so"), "module " + name);
              write_file(path_join(out, name + ".pyi"), pyi);
            }};
  }
};

TEST(PackageCache, CompiledOnceThenReusedUntilThePackageChanges) {
  TempDir t;
  std::string cache = path_join(t.path, "cache");
  std::string dir = make_package(t.path, "pkg");
  FakeCompiler fake;
  std::vector<std::pair<std::string, std::string>> pkgs = {{"pkg", dir}};

  // An empty cache means the first call must compile: one run, and the entry is marked not reused.
  std::vector<CachedPackage> first = prepare_cached_packages(cache, pkgs, kAppArgs, fake.get());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].reused);
  EXPECT_EQ(fake.runs, 1);
  // The same folder and arguments give the same key, so the second call finds the entry and the
  // run count stays at 1.
  std::vector<CachedPackage> second = prepare_cached_packages(cache, pkgs, kAppArgs, fake.get());
  EXPECT_TRUE(second[0].reused);
  EXPECT_EQ(second[0].entry_dir, first[0].entry_dir);
  EXPECT_EQ(fake.runs, 1);

  // Into an application folder: the module at the top, the package's data
  // and its own extension modules where the compiled code looks for them,
  // never its sources or byte code.
  std::string dist = path_join(t.path, "dist");
  make_dirs(dist);
  // Installs the reused entry: the module goes to the top of dist, and data files and the
  // package's own .so files go under dist/pkg. The .libs folder named by the extension module is
  // copied beside them; sources, byte code and the unnamed other.libs are left out.
  install_cached_packages(second, dist);
  EXPECT_EQ(read_file(dist + "/pkg.cpython-311-x86_64-linux-gnu.so"), "module pkg");
  EXPECT_EQ(read_file(dist + "/pkg/templates/page.html"), "<p>page</p>\n");
  EXPECT_TRUE(is_file(dist + "/pkg/_speedups.abi3.so"));
  // The libraries its extension module loads from beside the package.
  EXPECT_EQ(read_file(dist + "/pkg.libs/libz-1234.so.1"), "ELF libz");
  EXPECT_FALSE(path_exists(dist + "/other.libs"));
  EXPECT_FALSE(path_exists(dist + "/pkg/__init__.py"));
  EXPECT_FALSE(path_exists(dist + "/pkg/core.py"));
  EXPECT_FALSE(path_exists(dist + "/pkg/__pycache__"));

  // Editing a source changes the key, so the third call misses and compiles again under a new key.
  put(dir + "/core.py", "x = 2\n");
  std::vector<CachedPackage> third = prepare_cached_packages(cache, pkgs, kAppArgs, fake.get());
  EXPECT_FALSE(third[0].reused);
  EXPECT_NE(third[0].key, first[0].key);
  EXPECT_EQ(fake.runs, 2);
}

TEST(PackageCache, AFailedCompileLeavesNoEntry) {
  TempDir t;
  std::string cache = path_join(t.path, "cache");
  std::string dir = make_package(t.path, "pkg");
  std::vector<std::pair<std::string, std::string>> pkgs = {{"pkg", dir}};
  // Runs twice: once with a compiler that throws, once with one that finishes but writes no
  // module. Both must raise Error and leave the cache folder empty.
  for (bool no_module : {false, true}) {
    FakeCompiler fake;
    fake.fail = !no_module;
    fake.no_module = no_module;
    EXPECT_THROW(prepare_cached_packages(cache, pkgs, kAppArgs, fake.get()), Error);
    EXPECT_TRUE(list_dir(cache).empty()) << "no_module=" << no_module;
  }
  // A killed build's work folder (no such process) goes at the next build;
  // a running one's stays.
  put(cache + "/.tmp-pkg-999999999/out/partial.c", "");
  put(cache + "/.tmp-pkg-" + std::to_string(::getppid()) + "/out/partial.c", "");
  // The next build compiles it.
  FakeCompiler fake;
  EXPECT_FALSE(prepare_cached_packages(cache, pkgs, kAppArgs, fake.get())[0].reused);
  EXPECT_EQ(fake.runs, 1);
  EXPECT_FALSE(path_exists(cache + "/.tmp-pkg-999999999"));
  EXPECT_TRUE(path_exists(cache + "/.tmp-pkg-" + std::to_string(::getppid())));
}

TEST(PackageCache, ApplicationArgumentsTakeCachedPackagesFromTheCache) {
  TempDir t;
  std::string entry = path_join(t.path, "django-0123");
  put(entry + "/module/django.pyi",
      "import os\nimport asgiref.sync\nimport tomlkit.api\nimport django.db\nimport tesmor_cmd\n"
      "import collections.namedtuple\n");
  // Only django's entry has a .pyi on disk; tomlkit's folder does not exist, so it contributes no
  // imports.
  std::vector<CachedPackage> cached = {{"django", "k1", entry, true, 0},
                                       {"tomlkit", "k2", path_join(t.path, "tomlkit-4567"), false, 0}};
  // A module of another cached package comes from the cache too.
  std::vector<std::string> imports = cached_package_imports(cached);
  // django.db is django's own and tomlkit.api belongs to another cached package, so both are
  // dropped. collections.namedtuple is kept although it is no module, leaving the caller to
  // filter.
  EXPECT_EQ(imports, (std::vector<std::string>{"os", "asgiref.sync", "tesmor_cmd", "collections.namedtuple"}));

  // Stands in for the caller dropping the name it found no module for.
  imports.pop_back();  // what the caller found no module for
  std::vector<std::string> a = app_args_with_cache(kAppArgs, cached, imports);
  for (const char* gone : {"--include-package=django", "--include-package-data=django", "--include-package=tomlkit",
                           "--include-module=django.core.management"})
    EXPECT_FALSE(has(a, gone)) << gone;
  for (const char* added : {"--nofollow-import-to=django", "--nofollow-import-to=tomlkit",
                            "--include-module=os", "--include-module=asgiref.sync"})
    EXPECT_TRUE(has(a, added)) << added;
  // One the list already includes is not named twice.
  EXPECT_EQ(std::count(a.begin(), a.end(), "--include-module=tesmor_cmd"), 1);
  EXPECT_TRUE(has(a, "--include-package=vantorelle"));
  EXPECT_TRUE(has(a, "--nofollow-import-to=django.test"));
}

TEST(PackageCache, ImportsTheApplicationDoesNotFollowAreNotIncluded) {
  std::vector<std::string> args = kAppArgs;
  for (const char* p : {"--nofollow-import-to=numpy", "--nofollow-import-to=*.tests", "--nofollow-import-to=unittest"})
    args.push_back(p);
  std::vector<CachedPackage> cached = {{"django", "k1", "/cache/django-0123", true, 0}};
  // numpy and numpy.linalg match "numpy", but numpyx does not, because matching is by dotted name
  // rather than by prefix. "*.tests" catches yaml.tests but not yaml, "unittest" catches
  // unittest.mock, and "pandas.tests" from kAppArgs catches pandas.tests.io.
  std::vector<std::string> a = app_args_with_cache(
      args, cached, {"numpy", "numpy.linalg", "unittest.mock", "yaml.tests", "numpyx", "yaml", "pandas.tests.io"});
  for (const char* gone : {"--include-module=numpy", "--include-module=numpy.linalg", "--include-module=unittest.mock",
                           "--include-module=yaml.tests", "--include-module=pandas.tests.io"})
    EXPECT_FALSE(has(a, gone)) << gone;
  EXPECT_TRUE(has(a, "--include-module=numpyx"));
  EXPECT_TRUE(has(a, "--include-module=yaml"));
}

TEST(PackageCache, ImportsOfCachedPackagesNameFurtherPackagesToCache) {
  std::vector<std::string> args = kAppArgs;
  args.push_back("--nofollow-import-to=numpy");
  std::vector<CachedPackage> cached = {{"django", "k1", "/cache/django-0123", true, 0},
                                       {"tomlkit", "k2", "/cache/tomlkit-4567", true, 0}};
  // Result follows first appearance. asgiref and os appear once though named twice, and tomlkit
  // and django are dropped as already cached. numpy is dropped by the added nofollow pattern, and
  // xml comes from xml.dom.minidom.
  EXPECT_EQ(imported_top_levels({"os", "asgiref.sync", "asgiref.local", "tomlkit.api", "numpy.linalg", "numpy",
                                 "sqlparse", "django.db", "os.path", "xml.dom.minidom"},
                                cached, args),
            (std::vector<std::string>{"os", "asgiref", "sqlparse", "xml"}));
  for (const char* dir : {"/v/lib/python3.11/site-packages/asgiref", "/usr/lib/python3/dist-packages/yaml"})
    EXPECT_TRUE(is_installed_package_dir(dir)) << dir;
  // "site-packagesx" must not count: the folder name has to match exactly, not merely start with
  // it.
  for (const char* dir : {"/usr/lib/python3.11/xml", "/root/.pyenv/versions/3.11.7/lib/python3.11/email",
                          "/work/site-packagesx/a"})
    EXPECT_FALSE(is_installed_package_dir(dir)) << dir;
}

TEST(PackageCache, PruneRemovesLeastRecentlyUsedButNeverThisBuilds) {
  TempDir t;
  std::string cache = path_join(t.path, "cache");
  const char* names[] = {"old", "middle", "new"};
  for (int i = 0; i < 3; ++i) {
    std::string e = path_join(cache, names[i]);
    put(e + "/module/m.so", std::string(1000, 'x'));
    put(e + "/used", "");
    // The entries' "used" times are set 100 seconds apart, so old < middle < new in recency
    // whatever order the files were written in.
    struct utimbuf times = {1000000 + i * 100, 1000000 + i * 100};
    ::utime((e + "/used").c_str(), &times);
  }
  put(cache + "/.tmp-pkg-1/out/partial.c", "");
  // Room for two: the oldest goes.
  EXPECT_EQ(prune_package_cache(cache, 2100, {}), 1000u);
  EXPECT_FALSE(path_exists(cache + "/old"));
  EXPECT_TRUE(path_exists(cache + "/middle"));
  // Room for none, but this build's entry stays.
  prune_package_cache(cache, 0, {path_join(cache, "middle")});
  EXPECT_TRUE(path_exists(cache + "/middle"));
  EXPECT_FALSE(path_exists(cache + "/new"));

  // Only one entry is counted, yet the folder ends up empty; a cache folder that does not exist
  // counts as 0 without throwing.
  EXPECT_EQ(clear_package_cache(cache), 1u);
  EXPECT_TRUE(list_dir(cache).empty());
  EXPECT_EQ(clear_package_cache(path_join(t.path, "none")), 0u);
}

}  // namespace
}  // namespace tesmor::release
