#include "scaffold/init.h"

#include "core/fs.h"
#include "core/text.h"
#include "scaffold/common.h"
#include "scaffold/welcome.h"

namespace tesmor::scaffold {

namespace {

constexpr const char* kWorkspaceFiles[] = {
    ".gitignore", "LICENSE",   "launcher.py", "discovered_apps.py", "logo.icns", "logo.png",
    "logo.ico",   "splash.png", "sqlite3.def", "sqlite3.dll",        "README.md", "builder.toml",
};

constexpr const char* kProjectName = "vantorelle";

void write_pyproject(Host& host, const std::string& ws, const std::string& tpl, const std::string& folder) {
  std::string dst = path_join(ws, "pyproject.toml");
  if (path_exists(dst)) return;
  std::string src = path_join(tpl, "pyproject.toml");
  if (!path_exists(src)) {
    host.log_warning("Source pyproject.toml not found at " + src);
    return;
  }
  std::string text = host.set_poetry_meta(read_text_file(src), folder.empty() ? "tesmor" : folder, "0.0.1");
  write_file_atomic(dst, text);
}

void copy_workspace_files(Host& host, const std::string& ws, const std::string& tpl) {
  for (const char* name : kWorkspaceFiles) {
    std::string src = path_join(tpl, name), dst = path_join(ws, name);
    if (path_exists(dst) || !path_exists(src)) continue;
    try {
      copy_file_with_metadata(src, dst);
    } catch (const Error& e) {
      host.log_error(std::string("Failed to copy ") + name + ": " + e.what());
    }
  }
}

// The application's name in a launcher.py just copied from the template:
// the workspace's name when one was given.
void name_application(Host& host, const std::string& launcher, const std::string& name) {
  try {
    std::vector<std::string> lines = split(read_text_file(launcher), '\n');
    bool changed = false;
    for (std::string& line : lines)
      if (starts_with(line, "app_name = ")) {
        line = "app_name = \"" + name + "\"";
        changed = true;
        break;
      }
    if (changed) write_file_atomic(launcher, join(lines, "\n"));
  } catch (const Error& e) {
    host.log_error("Failed to name the application in launcher.py: " + std::string(e.what()));
  }
}

void copy_project_folder(Host& host, const std::string& ws, const std::string& tpl, const std::string& name) {
  std::string src = path_join(tpl, name), dst = path_join(ws, name);
  if (!path_exists(src) || path_exists(dst)) return;
  try {
    copy_tree(src, dst);
    print_colored(kBlue, "Copied '" + name + "' folder to project.");
  } catch (const Error& e) {
    host.log_error("Failed to copy '" + name + "' folder: " + e.what());
  }
}

void copy_task_module(Host& host, const std::string& ws, const std::string& tpl) {
  std::string src = path_join(tpl, "task.py");
  std::string dst = path_join(path_join(ws, kProjectName), "task.py");
  if (!path_exists(src) || path_exists(dst)) return;
  try {
    copy_file_with_metadata(src, dst);
    print_colored(kBlue, "Copied 'task.py' to vantorelle folder.");
  } catch (const Error& e) {
    host.log_error(std::string("Failed to copy 'task.py': ") + e.what());
  }
}

void settle_setup_ini(Host& host, const std::string& ws, const std::string& tpl) {
  std::string dst = path_join(ws, "setup.ini");
  if (!path_exists(dst)) {
    std::string src = path_join(tpl, "setup.ini");
    if (!path_exists(src)) {
      host.log_warning("Setup.ini template not found: " + src);
      return;
    }
    copy_file_with_metadata(src, dst);
    print_colored(kBlue, "Copied setup.ini to project.");
    return;
  }
  std::unique_ptr<IniFile> ini = host.read_ini(dst);
  std::optional<std::string> name = ini->get("project", "name");
  if (name) {
    if (host.lower(*name) == kProjectName) return;
    ini->set("project", "name", kProjectName);
    write_ini(*ini, dst, true);
    print_colored(kBlue, "Updated project name to 'vantorelle' in setup.ini");
    return;
  }
  if (!ini->has_section("project")) ini->add_section("project");
  ini->set("project", "name", kProjectName);
  write_ini(*ini, dst, true);
  print_colored(kBlue, "Added project name 'vantorelle' to setup.ini");
}

}  // namespace

bool is_project_name(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  for (char c : name)
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

bool create_file(Host& host, const std::string& folder) {
  try {
    std::string ws = current_dir();
    std::string tpl = template_dir(host);
    write_pyproject(host, ws, tpl, folder);
    const std::string launcher = path_join(ws, "launcher.py");
    const bool had_launcher = path_exists(launcher);
    copy_workspace_files(host, ws, tpl);
    if (is_project_name(folder) && !had_launcher && path_exists(launcher)) name_application(host, launcher, folder);
    copy_project_folder(host, ws, tpl, "vantorelle");
    copy_project_folder(host, ws, tpl, "vantorelle2");
    copy_task_module(host, ws, tpl);
    settle_setup_ini(host, ws, tpl);
    for (const char* dir : {"logs", "dbs"}) {
      std::string path = path_join(ws, dir);
      if (!path_exists(path)) make_dirs(path);
    }
    welcome();
    return true;
  } catch (const Error& e) {
    host.log_error(std::string("Error during file creation: ") + e.what());
    return false;
  }
}

}  // namespace tesmor::scaffold
