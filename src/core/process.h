// Child processes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor {

// Runs argv (argv[0] looked up on PATH) in the current directory with the
// current environment, its standard error merged into its standard output.
// on_line gets the output a line at a time as it arrives, each line ending in
// "\n" (universal newlines: "\r\n" and "\r" become "\n"; a last line without
// an ending is passed as it is). Returns the exit code, or minus the signal
// number when the child was killed. Throws OsError when it cannot be started.
int run_streaming(const std::vector<std::string>& argv,
                  const std::function<void(std::string_view line)>& on_line);

// Runs a shell command line through /bin/sh -c and returns what it wrote on
// standard output; its standard error is read and dropped.
std::string run_shell_capture(const std::string& command);

// Starts argv detached from the caller: a new session, standard streams on
// the null device, no other inherited descriptors, working directory cwd.
// It is never waited for. Throws OsError when the program cannot be started.
pid_t spawn_detached(const std::vector<std::string>& argv, const std::string& cwd);

// The process numbers /proc lists, as text; empty when it cannot be read.
std::vector<std::string> running_pids();

}  // namespace tesmor
