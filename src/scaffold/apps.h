// Apps inside the workspace's project package "vantorelle", and the app
// configuration files the scaffolding writes.
#pragma once
#include <string>

#include "scaffold/host.h"

namespace tesmor::scaffold {

// Adds app <argv[2]> to the project package from the extends skeleton. False
// when it ended with a message instead (no name, a name that is no Python
// identifier, not a project workspace, the app exists).
bool new_app(Host& host);
// Adds API app <argv[2]> from the newapi skeleton, its example code renamed.
bool new_api(Host& host);

// The apps.py text of app name in package: an AppConfig whose ready()
// registers the example scheduled job.
std::string project_apps_py_text(Host& host, const std::string& package, const std::string& name);
// Writes that text to path and refreshes the workspace's discovered apps
// (the workspace being the third parent of path).
void create_project_apps_py(Host& host, const std::string& path, const std::string& package,
                            const std::string& name);

// The apps.py text of plugin package name.
std::string plugins_apps_py_text(Host& host, const std::string& name);
// Writes that text to path (the plugin package's apps.py) and refreshes the
// discovered apps of the workspace holding the plugin package.
void create_plugins_apps_py(Host& host, const std::string& path, const std::string& name);

// Which rewrites of an API skeleton file apply.
enum class ApiFile { kFilter, kModels, kSerializers, kUrls, kViews };
// The skeleton text with its example names turned into app name of package.
std::string rename_api_example(Host& host, std::string text, const std::string& package,
                               const std::string& name, ApiFile kind);

}  // namespace tesmor::scaffold
