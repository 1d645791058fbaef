/*
 * Lays out a framework workspace in the current directory from the framework's template folder,
 * never overwriting anything already there. create_file runs the steps in order: pyproject.toml,
 * the top-level workspace files, naming a freshly copied launcher and README, the project folders,
 * task.py inside the project package, setup.ini, and the logs and dbs folders. Most copy failures
 * are logged and skipped; an Error escaping a step ends create_file with false. init_command notes
 * which named files existed beforehand, so that afterwards it can report what was named and what
 * was kept.
 */
#include "scaffold/init.h"

#include <algorithm>

#include "core/fs.h"
#include "core/output.h"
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

// The files that carry the name given to init.
constexpr const char* kNamedFiles[] = {"launcher.py", "pyproject.toml", "README.md"};

void write_pyproject(Host& host, const std::string& ws, const std::string& tpl, const std::string& folder) {
  std::string dst = path_join(ws, "pyproject.toml");
  if (path_exists(dst)) return;
  std::string src = path_join(tpl, "pyproject.toml");
  if (!path_exists(src)) {
    host.log_warning("Source pyproject.toml not found at " + src);
    return;
  }
  // An empty folder gives the package name "tesmor", and the version starts at 0.0.1; the folder
  // name is written here even when it fails is_project_name.
  std::string text = host.set_poetry_meta(read_text_file(src), folder.empty() ? "tesmor" : folder, "0.0.1");
  write_file_atomic(dst, text);
}

void copy_workspace_files(Host& host, const std::string& ws, const std::string& tpl) {
  for (const char* name : kWorkspaceFiles) {
    std::string src = path_join(tpl, name), dst = path_join(ws, name);
    // Existing files are left alone and missing template files skipped; a failed copy is logged
    // and the loop goes on to the next file.
    if (path_exists(dst) || !path_exists(src)) continue;
    try {
      copy_file_with_metadata(src, dst);
    } catch (const Error& e) {
      host.log_error(std::string("Failed to copy ") + name + ": " + e.what());
    }
  }
}

// A file just copied from the template takes the workspace's name: the first
// line that starts with prefix becomes line.
void name_in_file(Host& host, const std::string& path, const std::string& prefix, const std::string& line) {
  try {
    std::vector<std::string> lines = split(read_text_file(path), '\n');
    bool changed = false;
    for (std::string& l : lines)
      if (starts_with(l, prefix)) {
        l = line;
        changed = true;
        break;
      }
    if (changed) write_file_atomic(path, join(lines, "\n"));
  } catch (const Error& e) {
    host.log_error("Failed to name the application in " + base_name(path) + ": " + std::string(e.what()));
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
  // The destination lies inside the project package, so this runs after copy_project_folder has
  // created vantorelle/; if that folder is absent the copy fails and is only logged.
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
    // Unlike the other copies, this one is not caught here: a failure reaches create_file, which
    // logs it and returns false.
    copy_file_with_metadata(src, dst);
    print_colored(kBlue, "Copied setup.ini to project.");
    return;
  }
  std::unique_ptr<IniFile> ini = host.read_ini(dst);
  std::optional<std::string> name = ini->get("project", "name");
  if (name) {
    // The comparison ignores case, so "Vantorelle" is kept as it is.
    if (host.lower(*name) == kProjectName) return;
    ini->set("project", "name", kProjectName);
    write_ini(*ini, dst, true);
    print_colored(kBlue, "Updated project name to 'vantorelle' in setup.ini");
    return;
  }
  // get gives nothing for a missing section as well as for a missing option, so the section is
  // added first when needed.
  if (!ini->has_section("project")) ini->add_section("project");
  ini->set("project", "name", kProjectName);
  write_ini(*ini, dst, true);
  print_colored(kBlue, "Added project name 'vantorelle' to setup.ini");
}

}  // namespace

bool is_project_name(const std::string& name) {
  // Accepts 1 to 100 ASCII letters, digits, '-', '_' and '.', starting and ending with a letter or
  // digit: "my-app" and "a" pass, while "-app", "app." and "my app" do not.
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
    // The application's name the launcher shows and the build uses, and the
    // heading of the workspace's README: the workspace's name when one was
    // given (in the files this call lays out, never in ones already there).
    const std::string launcher = path_join(ws, "launcher.py"), readme = path_join(ws, "README.md");
    // Existence is checked before copying, so only files this call creates get the name; a
    // launcher or README the user already had keeps its text.
    const bool had_launcher = path_exists(launcher), had_readme = path_exists(readme);
    copy_workspace_files(host, ws, tpl);
    if (is_project_name(folder)) {
      if (!had_launcher && path_exists(launcher))
        name_in_file(host, launcher, "app_name = ", "app_name = \"" + folder + "\"");
      if (!had_readme && path_exists(readme)) name_in_file(host, readme, "# ", "# " + folder);
    }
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

bool init_command(Host& host, const std::string& name) {
  const std::string ws = current_dir();
  std::vector<std::string> kept;
  // Named files present before init are recorded now, since afterwards they cannot be told apart
  // from ones the template just supplied.
  for (const char* file : kNamedFiles)
    if (path_exists(path_join(ws, file))) kept.push_back(file);
  if (!create_file(host, name)) return false;
  // With a name that fails is_project_name, the launcher and README were not named, so no summary
  // is printed.
  if (!is_project_name(name)) return true;
  std::vector<std::string> named;
  // A file counts as named when it was absent before and exists now.
  for (const char* file : kNamedFiles)
    if (std::find(kept.begin(), kept.end(), file) == kept.end() && path_exists(path_join(ws, file)))
      named.push_back(file);
  if (!named.empty()) print_line("Named the application '" + name + "' in " + join(named, ", ") + ".");
  if (!kept.empty())
    print_line("Kept as they were (init never overwrites a file): " + join(kept, ", ") + ".");
  print_line(std::string("The project package is always '") + kProjectName +
             "' (the folder vantorelle/): the app commands, the build and the scheduled tasks import it by "
             "that name.");
  return true;
}

}  // namespace tesmor::scaffold
