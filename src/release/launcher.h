// Reading the application name and version out of a workspace's launcher.py
// without running it.
#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace tesmor::release {

// The last top-level line of the form  <key> = "<value>"  (value non-empty,
// no leading indentation) in text, or "" when there is none.
std::string launcher_assignment(std::string_view text, std::string_view key);

// (app_name, version) from <cwd>/launcher.py. Throws Error with
// "launcher.py not found: <path>", "Cannot read app_name from launcher.py" or
// "Cannot read version from launcher.py".
std::pair<std::string, std::string> read_launcher_meta();

}  // namespace tesmor::release
