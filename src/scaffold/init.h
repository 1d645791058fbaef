// Workspace initialisation: lays out a workspace in the current folder from
// the framework's template directory.
#pragma once
#include <string>

#include "scaffold/host.h"

namespace tesmor::scaffold {

// Whether name can name a workspace's project (and its application): letters,
// digits, '-', '_' and '.', starting and ending with a letter or digit.
bool is_project_name(const std::string& name);

// Writes pyproject.toml (project name folder, or "tesmor" when empty), copies
// the workspace files (launcher.py's app_name and README.md's heading set to
// folder when it is a project name), the example projects and the task module, settles
// setup.ini, creates logs/ and dbs/ and prints the banner. Nothing already
// there is replaced. Returns false (after logging the error) when a step other
// than a single copy fails; never throws.
bool create_file(Host& host, const std::string& folder);

// The init command: create_file(name), then, for a name, which files took it
// (launcher.py's app_name, pyproject.toml's project name, README.md's
// heading), which were already there and kept, and that the project package
// keeps its one name. False when create_file failed.
bool init_command(Host& host, const std::string& name);

}  // namespace tesmor::scaffold
