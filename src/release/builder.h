// The build command: workspace in the current directory -> build/<app>-<version>-<OS>/
// with its release manifest and build.json.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "release/compiler.h"

namespace tesmor::release {

// What the build needs from the interpreter hosting the library.
struct BuildHost {
  std::function<std::string()> python_executable;
  // First member of tesmor_token.encrypt_info().
  std::function<std::string()> community_key;
  // Runs the workspace's discovered_apps.main (see generate_apps_json).
  std::function<void()> generate_apps_json;
  // Of the top-level package names given, those the compiler's interpreter
  // cannot find (looked up without importing them, with the workspace root
  // and its tesmor folder on the search path as the compiler will have them).
  std::function<std::vector<std::string>(const std::vector<std::string>&)> missing_packages;
  // Sets an environment variable for the host and its children.
  std::function<void(const std::string&, const std::string&)> set_env;
};

struct BuildOptions {
  // A trial build with the stand-in compiler (module standin_compiler), which
  // lays out the application folder without compiling: packages of the
  // include lists that this machine lacks are reported and passed over.
  bool standin = false;
};

void build(const BuildHost& host, const BuildOptions& options = {});

// Kills every process whose lower-cased name starts with the lower-cased
// app name (this process excepted), reporting each.
void kill_app_process(const std::string& app_name);

// build/<app>.dist (or build/<app>.app) -> build/<folder_name>, replacing it;
// then removes node_modules folders below it.
void rename_dist_folder(const std::string& app_name, const std::string& folder_name);

// "total build time: M min S.S sec" for an elapsed time in seconds.
std::string elapsed_text(double seconds);

}  // namespace tesmor::release
