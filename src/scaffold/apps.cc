/*
 * Creates app folders inside the workspace's project package and writes the apps.py files that
 * register apps. new_app and new_api both call prepare_app, which checks the name and the
 * workspace and returns the target folder. They then call make_app, which copies a framework
 * skeleton there and swaps its apps.py for a generated one. new_api then also rewrites the example
 * names in the skeleton's API files. Writing an apps.py ends with the host refreshing discovered
 * apps for the workspace, which is found by walking up the parents of the written path.
 */
#include "scaffold/apps.h"

#include <cerrno>
#include <cctype>
#include <filesystem>

#include "core/fs.h"
#include "core/output.h"
#include "core/text.h"
#include "scaffold/common.h"
#include "scaffold/copyfile.h"

namespace tesmor::scaffold {

namespace {

constexpr const char* kPackage = "vantorelle";

// Checks name, mode and target of a new app; returns the app folder (and
// the framework folder), or nothing after printing why the app cannot be made.
std::optional<std::string> prepare_app(Host& host, std::string* name, std::string* framework) {
  constexpr const char* kInvalid = "Invalid app name. Please enter a valid app name.";
  // name_argument has already refused an absent argument or one that is not a plain folder name,
  // so the name can only mean a folder directly inside the project.
  std::optional<std::string> arg = name_argument(host, "Please enter your app name", kInvalid);
  if (!arg) return std::nullopt;
  *name = *arg;
  // The framework's own name is turned away with the same message as an invalid one, though it
  // passes both the folder-name and identifier checks.
  if (*name == "tesmor") {
    print_failure(kInvalid);
    return std::nullopt;
  }
  // The name becomes a module and a class name in Python code.
  if (!is_python_identifier(*name)) {
    print_failure("Invalid app name '" + *name +
               "': use a Python identifier (letters, digits and '_', not starting with a digit, "
               "not a keyword), e.g. " + identifier_like(*name) + ".");
    return std::nullopt;
  }
  *framework = host.framework_dir();
  std::string project = path_join(current_dir(), kPackage);
  std::string mode_file = path_join(project, "tesmorconf.ini");
  // A missing or malformed tesmorconf.ini is thrown to the caller, not printed; only a workspace
  // in the wrong mode or an existing app ends with a message and false.
  if (!path_exists(mode_file)) throw OsError(ENOENT, mode_file);
  std::unique_ptr<IniFile> ini = host.read_ini(mode_file);
  if (!ini->has_section("mode")) throw Error("No section: 'mode'");
  std::optional<std::string> mode = ini->get("mode", "name");
  if (!mode) throw Error("No option 'name' in section: 'mode'");
  if (*mode != "project") {
    print_failure("Invalid project mode. Please create a new project or switch to project mode.");
    return std::nullopt;
  }
  std::string app = path_join(project, *name);
  if (path_exists(app)) {
    print_failure("App directory already exists");
    return std::nullopt;
  }
  return app;
}

void make_app(Host& host, const std::string& app, const std::string& skeleton, const std::string& name) {
  // make_dir creates one level only, so the project folder must exist, which the mode-file check
  // above already required.
  make_dir(app);
  copy_files(skeleton, app);
  std::string apps_py = path_join(app, "apps.py");
  // The skeleton's own apps.py is removed so that the generated one, carrying this app's module
  // path and config class, takes its place.
  remove_file(apps_py);
  create_project_apps_py(host, apps_py, kPackage, name);
}

// pathlib's parent of a path given as text ("." above a single name).
std::string parent_of(const std::string& path) {
  std::filesystem::path p(path);
  // A path with no relative part, such as "/", is its own parent; otherwise parent_path() applies,
  // and an empty result, as for "app.py", becomes ".".
  std::filesystem::path parent = p.has_relative_path() ? p.parent_path() : p;
  return parent.empty() ? std::string(".") : parent.string();
}

// An identifier made of name: characters that cannot stand in one become "_".
std::string class_name_of(Host& host, const std::string& name) {
  std::string s = host.capitalize(name);
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass unchanged, so multi-byte UTF-8 letters survive; e.g.
    // "my-plugin" capitalizes to "My-plugin" and comes out as "My_plugin".
    if (u < 0x80 && !(std::isalnum(u) || c == '_')) c = '_';
  }
  if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) s.insert(0, "_");
  return s;
}

}  // namespace

bool new_app(Host& host) {
  std::string name, framework;
  std::optional<std::string> app = prepare_app(host, &name, &framework);
  if (!app) return false;
  make_app(host, *app, framework_cmd_dir(framework, "extends"), name);
  print_line("Create APP success " + name);
  return true;
}

bool new_api(Host& host) {
  std::string name, framework;
  std::optional<std::string> app = prepare_app(host, &name, &framework);
  if (!app) return false;
  make_app(host, *app, framework_cmd_dir(framework, "newapi"), name);
  // Files the skeleton lacks are skipped by the existence check below; models.py gets only the
  // Example/example renaming that applies to every kind.
  static const std::pair<const char*, ApiFile> kFiles[] = {
      {"filter.py", ApiFile::kFilter}, {"models.py", ApiFile::kModels},
      {"serializers.py", ApiFile::kSerializers}, {"urls.py", ApiFile::kUrls},
      {"views.py", ApiFile::kViews},
  };
  for (const auto& [file, kind] : kFiles) {
    std::string path = path_join(*app, file);
    if (!path_exists(path)) continue;
    write_file_atomic(path, rename_api_example(host, read_text_file(path), kPackage, name, kind));
  }
  print_line("Create APP success " + name);
  return true;
}

std::string rename_api_example(Host& host, std::string text, const std::string& package,
                               const std::string& name, ApiFile kind) {
  const std::string module = package + "." + name;
  // Import lines are replaced first: the urls import ends in the word "example", which the general
  // lowercase rename below would otherwise turn into the app name before it could be matched.
  if (kind == ApiFile::kFilter || kind == ApiFile::kSerializers)
    replace_all(text, "from tesmor.server.core import models", "from " + module + " import models");
  if (kind == ApiFile::kUrls)
    replace_all(text, "from tesmor.server.function import example", "from " + module + " import views");
  if (kind == ApiFile::kViews)
    replace_all(text, "from tesmor.server.core import models, serializers, filter",
                "from " + module + " import models, serializers, filter");
  const std::string lower = host.lower(name);
  replace_all(text, "Example", host.capitalize(name));
  replace_all(text, "example", lower);
  // After renaming, the app name after a comma in urls.py is made to point to the views module;
  // e.g. with name "Shop" both ", Shop" and ", shop" become ", views".
  if (kind == ApiFile::kUrls) {
    replace_all(text, ", " + name, ", views");
    replace_all(text, ", " + lower, ", views");
  }
  return text;
}

std::string project_apps_py_text(Host& host, const std::string& package, const std::string& name) {
  std::string s;
  s += "from django.apps import AppConfig\n";
  s += "\n";
  s += "ARGS_MAP = {\n";
  s += "    'cron': ['year', 'month', 'day', 'week', 'day_of_week', 'hour', 'minute', 'second', "
       "'start_date', 'end_date', 'timezone'],\n";
  s += "    'interval': ['weeks', 'days', 'hours', 'minutes', 'seconds', 'start_date', 'end_date', "
       "'timezone'],\n";
  s += "    'date': ['run_date', 'timezone']\n";
  s += "}\n";
  s += "\n";
  // The config class is the capitalized app name plus "Config", and its name is the dotted path
  // package.name that Django expects in AppConfig.name.
  s += "class " + host.capitalize(name) + "Config(AppConfig):\n";
  s += "    name = '" + package + "." + name + "'\n";
  s += "\n";
  s += "    def ready(self):\n";
  s += "        from tesmor.server.core.signal import tesmor_signals, tesmor_data_signals\n";
  s += "        from tesmor.server.core.models import JobList\n";
  s += "        import json\n";
  s += "\n";
  // The generated ready() wraps the job registration in a bare except, so any failure there is
  // swallowed and ready() never raises; get_or_create keeps repeated startups from adding the job
  // twice.
  s += "        try:\n";
  s += "            JobList.objects.get_or_create(\n";
  s += "                job_id='example_job',\n";
  s += "                defaults={\n";
  s += "                    'module_name': 'vantorelle.task',\n";
  s += "                    'func_name': 'example_job',\n";
  s += "                    'trigger': 'interval',\n";
  s += "                    'configuration': json.dumps({'minutes': 1}),\n";
  s += "                    'description': 'Example scheduled task - Executed once every 1 minute',\n";
  s += "                    'type': True,\n";
  s += "                }\n";
  s += "            )\n";
  s += "        except:\n";
  s += "            pass\n";
  return s;
}

void create_project_apps_py(Host& host, const std::string& path, const std::string& package,
                            const std::string& name) {
  write_file(path, project_apps_py_text(host, package, name));
  // path is <workspace>/<package>/<app>/apps.py, so three parents reach the workspace; e.g.
  // "ws/vantorelle/shop/apps.py" gives "ws".
  host.refresh_discovered_apps(parent_of(parent_of(parent_of(path))));
}

std::string plugins_apps_py_text(Host& host, const std::string& name) {
  std::string s;
  s += "from django.apps import AppConfig\n";
  s += "\n";
  s += "\n";
  s += "class " + class_name_of(host, name) + "Config(AppConfig):\n";
  s += "    name = '" + name + "'\n";
  s += "    verbose_name = '" + name + "'\n";
  s += "    default_auto_field = 'django.db.models.BigAutoField'\n";
  return s;
}

void create_plugins_apps_py(Host& host, const std::string& path, const std::string& name) {
  write_file(path, plugins_apps_py_text(host, name));
  // A plugin's apps.py sits directly in the package folder, one level higher than a project app's,
  // so two parents reach the workspace.
  host.refresh_discovered_apps(parent_of(parent_of(path)));
}

}  // namespace tesmor::scaffold
