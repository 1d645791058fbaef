/*
 * Builds, stores and replays the journal of an update swap. plan_swap orders the steps,
 * encode_journal and decode_journal turn them into NUL-separated fields, and write_journal stores
 * them atomically before any file moves. finish_swap and undo_swap replay the steps through a
 * Mover, which counts each rename, link or removal and refuses more after max_moves, so a run can
 * stop part way and be resumed. Each step first checks which of its installed, staged and saved
 * paths exist, so replaying a step that already ran changes nothing.
 */
#include "update/journal.h"

#include <cerrno>

#include "core/error.h"
#include "core/fs.h"

namespace tesmor::update {

namespace {

constexpr const char* kMarker = "tesmor-update-journal-1";

// Creates the parent first, since a nested rel may name folders that do not exist yet in the
// backup or the application folder.
void rename_to(FileSystem& fs, const std::string& from, const std::string& to) {
  std::string parent = dir_name(to);
  if (!parent.empty()) fs.make_dirs(parent);
  fs.rename(from, to);
}

struct Paths {
  std::string installed, staged, saved;
};

Paths paths_of(const std::string& app_dir, const Journal& j, const JournalStep& s) {
  // One rel names the same file in three places: the application folder, the stage and the backup.
  return {app_dir + "/" + s.rel, j.stage + "/" + s.rel, pending_dir(app_dir) + "/backup/" + s.rel};
}

}  // namespace

std::string pending_dir(const std::string& app_dir) { return app_dir + "/" + kPendingDir; }

Journal plan_swap(std::string new_version, std::string old_version, std::string stage,
                  const std::vector<std::string>& puts, const std::vector<std::string>& drops,
                  const std::string& manifest_name, const std::string& exe_rel,
                  const std::function<bool(const std::string& rel)>& installed) {
  Journal j{std::move(new_version), std::move(old_version), std::move(stage), {}};
  auto put = [&](const std::string& rel) {
    j.steps.push_back({installed(rel) ? JournalStep::kPut : JournalStep::kAdd, rel});
  };
  // Drops come first, and the manifest and executable are held back to the end, whatever their
  // place in puts. For example, puts {exe, a, manifest} gives a, then manifest, then exe.
  for (const std::string& rel : drops) j.steps.push_back({JournalStep::kDrop, rel});
  bool manifest = false, exe = false;
  for (const std::string& rel : puts) {
    if (rel == manifest_name) manifest = true;
    else if (rel == exe_rel) exe = true;
    else put(rel);
  }
  if (manifest) put(manifest_name);
  if (exe) put(exe_rel);
  return j;
}

std::string encode_journal(const Journal& j) {
  std::string out;
  // Checked before any output, because a NUL inside a field would shift every later field when
  // decoding.
  for (const std::string* f : {&j.new_version, &j.old_version, &j.stage}) {
    if (f->find('\0') != std::string::npos) throw Error("NUL in a journal field");
  }
  auto field = [&](const std::string& s) {
    out += s;
    out += '\0';
  };
  field(kMarker);
  field(j.new_version);
  field(j.old_version);
  field(j.stage);
  for (const JournalStep& s : j.steps) {
    if (s.rel.find('\0') != std::string::npos) throw Error("NUL in a journal path");
    field(s.op == JournalStep::kPut ? "put" : s.op == JournalStep::kAdd ? "add" : "drop");
    field(s.rel);
  }
  return out;
}

Journal decode_journal(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) throw Error("update journal ends inside a field");
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Four header fields plus op and path pairs give an even count, so an odd count means a step
  // lost its path.
  if (fields.size() < 4 || fields[0] != kMarker || fields.size() % 2 != 0)
    throw Error("not an update journal");
  Journal j{fields[1], fields[2], fields[3], {}};
  for (size_t i = 4; i < fields.size(); i += 2) {
    JournalStep::Op op;
    if (fields[i] == "put") op = JournalStep::kPut;
    else if (fields[i] == "add") op = JournalStep::kAdd;
    else if (fields[i] == "drop") op = JournalStep::kDrop;
    else throw Error("unknown step in the update journal: " + fields[i]);
    j.steps.push_back({op, fields[i + 1]});
  }
  return j;
}

void write_journal(const std::string& app_dir, const Journal& j, FileSystem& fs) {
  fs.make_dirs(pending_dir(app_dir));
  fs.write_file_atomic(pending_dir(app_dir) + "/journal", encode_journal(j));
}

Journal read_journal(const std::string& app_dir) {
  return decode_journal(read_file(pending_dir(app_dir) + "/journal"));
}

namespace {

// Counts the renames and links of one run and stops it at the limit.
class Mover {
 public:
  Mover(FileSystem& fs, size_t max_moves) : fs_(fs), max_(max_moves) {}
  size_t done() const { return done_; }
  bool there(const std::string& path) { return fs_.exists(path); }
  bool move(const std::string& from, const std::string& to) {
    // Checked before the change, so max_moves 0 changes nothing and returns 0.
    if (done_ >= max_) return false;
    rename_to(fs_, from, to);
    ++done_;
    return true;
  }
  bool forget(const std::string& path) {
    if (done_ >= max_) return false;
    fs_.remove_file(path);
    ++done_;
    return true;
  }
  // A second name for an installed file in the backup (a copy where the
  // file system has no hard links).
  bool keep(const std::string& from, const std::string& to) {
    if (done_ >= max_) return false;
    fs_.make_dirs(dir_name(to));
    try {
      fs_.link(from, to);
    } catch (const OsError& e) {
      // Only errors saying a link is unsupported or not allowed fall back to a copy; all others
      // propagate. The copy goes to a .part name first, so the backup never holds a partial file
      // under its real name.
      if (e.code() != EPERM && e.code() != EXDEV && e.code() != EMLINK && e.code() != ENOTSUP) throw;
      fs_.copy_file(from, to + ".part");
      rename_to(fs_, to + ".part", to);
    }
    ++done_;
    return true;
  }

 private:
  FileSystem& fs_;
  size_t max_, done_ = 0;
};

}  // namespace

size_t finish_swap(const std::string& app_dir, const Journal& j, size_t max_moves) {
  return finish_swap(app_dir, j, FileSystem::real(), max_moves);
}

size_t undo_swap(const std::string& app_dir, const Journal& j, size_t max_moves) {
  return undo_swap(app_dir, j, FileSystem::real(), max_moves);
}

size_t finish_swap(const std::string& app_dir, const Journal& j, FileSystem& fs, size_t max_moves) {
  Mover m(fs, max_moves);
  for (const JournalStep& s : j.steps) {
    Paths p = paths_of(app_dir, j, s);
    if (s.op == JournalStep::kDrop) {
      // A drop that already ran has its file in saved. When both paths exist the installed file
      // stays where it is, so a backup is never overwritten.
      if (m.there(p.installed) && !m.there(p.saved) && !m.move(p.installed, p.saved)) break;
      continue;
    }
    // A put or add whose staged file is gone has run.
    if (!m.there(p.staged)) continue;
    // The old file gets its backup name before the staged file replaces it. A backup left by an
    // earlier run is kept as it is.
    if (s.op == JournalStep::kPut && m.there(p.installed) && !m.there(p.saved) &&
        !m.keep(p.installed, p.saved))
      break;
    // False means the limit was hit, which ends the run and leaves the later steps untouched.
    if (!m.move(p.staged, p.installed)) break;
  }
  return m.done();
}

size_t undo_swap(const std::string& app_dir, const Journal& j, FileSystem& fs, size_t max_moves) {
  Mover m(fs, max_moves);
  // Undone last step first, so the executable and manifest go back before the files installed with
  // them.
  for (auto it = j.steps.rbegin(); it != j.steps.rend(); ++it) {
    Paths p = paths_of(app_dir, j, *it);
    if (it->op == JournalStep::kAdd) {
      // Moved in: take it out again.
      if (!m.there(p.staged) && m.there(p.installed) && !m.move(p.installed, p.staged)) break;
      continue;
    }
    // Nothing was saved for this step, so there is nothing to restore.
    if (!m.there(p.saved)) continue;
    if (it->op == JournalStep::kPut && m.there(p.staged)) {
      // Not replaced yet: the backup is a second name of the installed file.
      if (!m.forget(p.saved)) break;
    } else if (!m.move(p.saved, p.installed)) {
      break;  // the old file goes back over the new one in one rename
    }
  }
  return m.done();
}

}  // namespace tesmor::update
