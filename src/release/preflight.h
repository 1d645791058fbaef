// The build's preflight: before the compiler starts, every package the
// argument list names must be findable and every data file must exist, so a
// build fails in seconds with one list of what is missing instead of minutes
// into the compiler at the first missing piece.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "release/compiler.h"

namespace tesmor::release {

// The top-level names of every package and module the compiler is told to
// include (include lists merged with the build table), each once, in order.
std::vector<std::string> required_top_level_names(const BuildConfig& config);

// What is wrong with each data-file entry ("SOURCE=DEST" or
// "FOLDER=DEST=PATTERN", sources relative to the current directory and
// possibly shell patterns): one text per bad entry, none when all are fine.
std::vector<std::string> data_file_problems(const BuildConfig& config);

// The distribution that provides an importable top-level name on PyPI
// ("PIL" -> "Pillow"); "" for the framework's own packages, which are on no
// index; the name itself when it is not known.
std::string pip_distribution(const std::string& top_level);

// Runs both checks. find_missing gets the top-level names and returns those
// the compiler's interpreter cannot find. Throws Error with one message that
// lists everything missing and the pip command that installs what an index
// has; prints one line when all is there. With pass_over_packages (a stand-in
// build, which compiles nothing) missing packages are listed and passed over;
// data files must still be there.
void preflight(const BuildConfig& config,
               const std::function<std::vector<std::string>(const std::vector<std::string>&)>&
                   find_missing,
               const std::string& python, bool pass_over_packages = false);

}  // namespace tesmor::release
