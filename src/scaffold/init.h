// Workspace initialisation: lays out a workspace in the current folder from
// the framework's template directory.
#pragma once
#include <string>

#include "scaffold/host.h"

namespace tesmor::scaffold {

// Writes pyproject.toml (project name folder, or "tesmor" when empty), copies
// the workspace files, the example projects and the task module, settles
// setup.ini, creates logs/ and dbs/ and prints the banner. Nothing already
// there is replaced. Returns false (after logging the error) when a step other
// than a single copy fails; never throws.
bool create_file(Host& host, const std::string& folder);

}  // namespace tesmor::scaffold
