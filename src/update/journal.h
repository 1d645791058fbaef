// The swap of an update, written down before the first file moves.
//
// Everything an update touches lives in one hidden folder of the application
// folder, so that every move is a rename on one file system:
//
//   .tesmor-update/stage/     verified new files (and the new release manifest)
//   .tesmor-update/backup/    installed files moved aside by the swap
//   .tesmor-update/journal    the steps of the swap, in the order they run
//   .tesmor-update/applied    every step has run; the new version is on trial
//   .tesmor-update/confirmed  the new version has reached its update check
//   .tesmor-update/rollback   the swap is being undone, and why
//   .tesmor-update/script.pid the process number of update.sh
//
// A step changes one path, so that the path always holds the old file or the
// new one. "put rel" replaces an installed file: a hard link to it goes into
// the backup, then the staged file is renamed over it. "add rel" renames a
// staged file into a new place. "drop rel" moves the installed file to the
// backup. Where a step stands can be read off the three folders, so every step
// can be run again after a crash, forwards to finish the swap or backwards to
// undo it. update.sh carries out the same steps.
#pragma once
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/filesystem.h"

namespace tesmor::update {

// Folder and file names inside the application folder.
constexpr const char* kPendingDir = ".tesmor-update";
// Holds the version that failed to start after an update; it is not installed
// again until the server offers another one.
constexpr const char* kBadVersionFile = ".tesmor-bad-version";

struct JournalStep {
  enum Op { kPut, kAdd, kDrop } op;
  std::string rel;  // manifest path
};

struct Journal {
  std::string new_version, old_version;
  std::string stage;  // the folder that holds the files to put
  std::vector<JournalStep> steps;
};

std::string pending_dir(const std::string& app_dir);

// The swap of a download: drops first, then the new files, the release
// manifest and, last, the executable (exe_rel, when it is among the puts).
// installed(rel) tells a put (replacing a file) from an add.
Journal plan_swap(std::string new_version, std::string old_version, std::string stage,
                  const std::vector<std::string>& puts, const std::vector<std::string>& drops,
                  const std::string& manifest_name, const std::string& exe_rel,
                  const std::function<bool(const std::string& rel)>& installed);

// NUL-separated text: a marker, the two versions, the stage folder, then
// each step as op and path. Paths may hold any byte but NUL.
std::string encode_journal(const Journal& j);
// Throws Error for text that is not a complete journal.
Journal decode_journal(const std::string& text);

// Writes <app_dir>/.tesmor-update/journal atomically (creating the folder).
void write_journal(const std::string& app_dir, const Journal& j, FileSystem& fs = FileSystem::real());
Journal read_journal(const std::string& app_dir);

// Runs the steps forwards (finish) or backwards (undo) from wherever they
// stand, stopping after max_moves renames and links; returns how many were
// made. Throws OsError when one fails.
size_t finish_swap(const std::string& app_dir, const Journal& j,
                   size_t max_moves = std::numeric_limits<size_t>::max());
size_t undo_swap(const std::string& app_dir, const Journal& j,
                 size_t max_moves = std::numeric_limits<size_t>::max());
// The same, each change made through fs.
size_t finish_swap(const std::string& app_dir, const Journal& j, FileSystem& fs,
                   size_t max_moves = std::numeric_limits<size_t>::max());
size_t undo_swap(const std::string& app_dir, const Journal& j, FileSystem& fs,
                 size_t max_moves = std::numeric_limits<size_t>::max());

}  // namespace tesmor::update
