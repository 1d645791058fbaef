// The update script: a bash script written into the application folder that
// waits for the application to exit, copies the downloaded tree over it,
// removes what the new release dropped, restarts the application and deletes
// itself.
#pragma once
#include <string>
#include <vector>

namespace tesmor::update {

// Text of a path between the script's double quotes: backslash, double
// quote, dollar and backquote are escaped so the path stays one literal word.
std::string dq_escape(const std::string& path);
// The same for the pgrep pattern, which is an extended regular expression:
// its operators are escaped too (except ".", which only widens the match).
std::string pgrep_pattern_escape(const std::string& path);

// The script text (lines joined with "\n", no final line feed).
std::string update_script_text(const std::string& app_dir, const std::string& temp_dir,
                               const std::vector<std::string>& to_delete,
                               const std::string& manifest_name,
                               const std::string& new_exe_path, const std::string& exe_path);

// Writes <app_dir>/update.sh with mode 0755 for the running executable and
// returns its path.
std::string generate_update_script(const std::string& app_dir, const std::string& temp_dir,
                                   const std::vector<std::string>& to_delete,
                                   const std::string& manifest_name = "",
                                   const std::string& new_exe_path = "");
std::string generate_update_script_for(const std::string& app_dir, const std::string& temp_dir,
                                       const std::vector<std::string>& to_delete,
                                       const std::string& manifest_name,
                                       const std::string& new_exe_path,
                                       const std::string& exe_path);

// The crash log entry for an error report: the time frame line,
// "script_path=..." and the report, then a line feed.
std::string crash_log_entry(const std::string& script_path, const std::string& report);

}  // namespace tesmor::update
