#include "update/script.h"

#include <sys/stat.h>

#include <ctime>

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"
#include "update/state.h"

namespace tesmor::update {

std::string dq_escape(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string pgrep_pattern_escape(const std::string& path) {
  std::string re;
  for (char c : path) {
    if (std::string_view("\\^$[]()*+?{}|").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return dq_escape(re);
}

std::string update_script_text(const std::string& app_dir, const std::string& temp_dir,
                               const std::vector<std::string>& to_delete,
                               const std::string& manifest_name,
                               const std::string& new_exe_path, const std::string& exe_path) {
  auto q = [](const std::string& p) { return "\"" + dq_escape(p) + "\""; };
  auto inside = [](const std::string& dir, const std::string& rel) { return dir + "/" + rel; };
  std::string exe_name = base_name(exe_path);
  std::string target = (!new_exe_path.empty() && new_exe_path[0] == '/') ? new_exe_path : exe_path;
  std::string target_name = base_name(target);
  std::string crash_log = inside(app_dir, "update_crash.log");

  std::vector<std::string> lines;
  lines.push_back("#!/bin/bash");
  lines.push_back("while pgrep -f \"" + pgrep_pattern_escape(exe_path) +
                  "\" > /dev/null 2>&1; do sleep 1; done");
  lines.push_back("if ! cp -rf " + q(temp_dir) + "/. " + q(app_dir) + "/ 2>> " + q(crash_log) +
                  "; then");
  lines.push_back("    echo \"[Update] cp failed, update aborted.\" >> " + q(crash_log));
  lines.push_back("    exit 1");
  lines.push_back("fi");
  if (!manifest_name.empty())
    lines.push_back("cp -f " + q(inside(temp_dir, manifest_name)) + " " +
                    q(inside(app_dir, manifest_name)) + " 2>/dev/null");
  lines.push_back("rm -rf " + q(temp_dir));
  for (const std::string& rel : to_delete) lines.push_back("rm -f " + q(inside(app_dir, rel)));
  lines.push_back("nohup " + q(target) + " > /dev/null 2>&1 &");
  // The old executable is removed only from the application folder itself:
  // whatever runs the check from elsewhere (an interpreter) is never deleted.
  if (to_lower_ascii(target_name) != to_lower_ascii(exe_name) && dir_name(exe_path) == app_dir) {
    lines.push_back("sleep 3");
    lines.push_back("rm -f " + q(exe_path) + " 2>/dev/null");
  }
  lines.push_back("rm -- \"$0\"");
  return join(lines, "\n");
}

std::string generate_update_script_for(const std::string& app_dir, const std::string& temp_dir,
                                       const std::vector<std::string>& to_delete,
                                       const std::string& manifest_name,
                                       const std::string& new_exe_path,
                                       const std::string& exe_path) {
  std::string script_path = app_dir + "/update.sh";
  write_file_atomic(script_path, update_script_text(app_dir, temp_dir, to_delete, manifest_name,
                                                    new_exe_path, exe_path));
  if (::chmod(script_path.c_str(), 0755) != 0) throw_os_error(script_path);
  return script_path;
}

std::string generate_update_script(const std::string& app_dir, const std::string& temp_dir,
                                   const std::vector<std::string>& to_delete,
                                   const std::string& manifest_name,
                                   const std::string& new_exe_path) {
  return generate_update_script_for(app_dir, temp_dir, to_delete, manifest_name, new_exe_path,
                                    exe_path());
}

std::string crash_log_entry(const std::string& script_path, const std::string& report) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("===== ") + stamp + " =====\n" + "script_path=" + script_path + "\n" + report +
         "\n";
}

}  // namespace tesmor::update
