// The build's Host, served by the interpreter: the workspace's discovered_apps
// module writes apps.json, and packages are looked up on the search path the
// compiler will use.
#pragma once
#include "release/builder.h"

namespace tesmor::py_host {

// The Host the build command (module and command line) passes to the core.
release::BuildHost build_host();

// Runs the workspace's discovered_apps.main() on the current folder.
void generate_apps_json();

}  // namespace tesmor::py_host
