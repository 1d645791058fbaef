// Project, plugin and market packages: each creates the package folder named
// by element 2 of the argument vector in the current folder.
#pragma once
#include <string>

#include "scaffold/host.h"

namespace tesmor::scaffold {

// Each returns true when the package was made, false when the command ended
// with a message instead.
//
// A project package (marker, mode file, web templates) plus the workspace
// around it. Every failure ends in one printed line.
bool project(Host& host);

// A plugin package (version module, marker, mode file set to "plugins", app
// skeleton and app configuration) plus the workspace. Errors reach the caller.
bool plugins(Host& host);

// Copies the installed project package into the current folder and records
// folder as the project name in setup.ini. Ends the process with status 1
// when no package of that name can be found. Outside a workspace (no
// setup.ini with a [project] section) it raises before copying anything, and
// a copy whose setup.ini update fails is removed again.
bool copy_project(Host& host, const std::string& folder);

}  // namespace tesmor::scaffold
