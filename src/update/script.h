// The update script: a bash script written into the application folder that
// waits for the application to exit, swaps the new release in by renames
// recorded in a journal, restarts the application, keeps the old release until
// the new one has started, and deletes itself.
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

// The script text. It waits for exe_path to exit, carries out the journal in
// <app_dir>/.tesmor-update (finishing it, or undoing it when a rollback was
// under way), starts the new executable and waits until it confirms that it
// reached its update check; when it exits first or never gets there, the
// script undoes the swap, remembers the version as bad, logs why and starts
// exe_path again. Running it again after a crash picks up where it stopped.
std::string update_script_text(const std::string& app_dir, const std::string& new_exe_path,
                               const std::string& exe_path);

// Writes <app_dir>/update.sh with mode 0755 and returns its path.
std::string write_update_script(const std::string& app_dir, const std::string& new_exe_path,
                                const std::string& exe_path);

// An update staged by hand: journals the swap of every file under stage into
// app_dir (with the removal of to_delete, the manifest manifest_name among
// the files, new_exe_path last when it lies in app_dir), then writes
// update.sh for exe_path and returns its path.
std::string write_folder_update(const std::string& app_dir, const std::string& stage,
                                const std::vector<std::string>& to_delete,
                                const std::string& manifest_name, const std::string& new_exe_path,
                                const std::string& exe_path);

// The crash log entry for an error report: the time frame line,
// "script_path=..." and the report, then a line feed.
std::string crash_log_entry(const std::string& script_path, const std::string& report);

}  // namespace tesmor::update
