/*
 * Wraps POSIX calls and std::filesystem in helpers that throw OsError carrying the path, or both
 * paths, involved. File owns one descriptor with its path. Its read methods share one loop that
 * retries short and interrupted reads until the buffer is full or the file ends. read_file sizes
 * its buffer from the status taken at open, and write_file_atomic writes a temporary sibling,
 * syncs it and renames it over the target. Copying, moving and walking are built from the lookup
 * helpers, which follow links except where is_symlink is checked first.
 */
#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/error.h"
#include "core/utf8.h"

namespace tesmor {

namespace stdfs = std::filesystem;

File File::open_read(const std::string& path) {
  uint64_t size;
  return open_read(path, &size);
}

// The status comes from the opened descriptor, so the size and the directory check describe the
// file actually opened. A directory opens read-only without error, so EISDIR is raised here rather
// than at the first read.
File File::open_read(const std::string& path, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    throw OsError(err, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw OsError(EISDIR, path);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return File(fd, path);
}

File File::open_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_os_error(path);
  return File(fd, path);
}

File File::open_read_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  return File(fd, path);
}

// The self-check keeps a self-move from closing the descriptor it is about to keep; o is left at
// -1, so its destructor closes nothing.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Calls read_once(p, n, done) until len bytes are in or it reports the end
// of the file; an interrupted call is retried.
template <class ReadOnce>
size_t read_until_full(void* buf, size_t len, const std::string& path, ReadOnce read_once) {
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < len) {
    // done is passed so that read_at can move its offset forward; read ignores it because the
    // descriptor's own position already advances.
    ssize_t n = read_once(p + done, len - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    // End of file returns a count below len, which is how callers such as read_file detect the
    // end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t File::read(void* buf, size_t len) {
  return read_until_full(buf, len, path_,
                         [this](char* p, size_t n, size_t) { return ::read(fd_, p, n); });
}

// pread leaves the descriptor's position alone, so this works on a const File and does not disturb
// read.
size_t File::read_at(uint64_t offset, void* buf, size_t len) const {
  return read_until_full(buf, len, path_, [&](char* p, size_t n, size_t done) {
    return ::pread(fd_, p, n, static_cast<off_t>(offset + done));
  });
}

size_t File::read_some(void* buf, size_t len) {
  for (;;) {
    // Unlike read, one successful call returns, so a short count does not mean end of file; only 0
    // does.
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw_os_error(path_);
  }
}

void File::write_all(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len) {
    // write may accept fewer bytes than asked, so the loop advances by what was written until
    // nothing is left.
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path_);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw_os_error(path_);
}

uint64_t File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw_os_error(path_);
  return static_cast<uint64_t>(st.st_size);
}

void File::sync() {
  if (::fsync(fd_) != 0) throw_os_error(path_);
}

void File::close() {
  if (fd_ >= 0) {
    int rc = ::close(fd_);
    // fd_ is cleared before any throw, so neither a retry nor the destructor closes the number
    // again; EINTR is not reported.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) throw_os_error(path_);
  }
}

// An absolute b replaces a: path_join("x", "/y") is "/y", path_join("x/", "y") is "x/y" and
// path_join("", "y") is "y".
std::string path_join(std::string_view a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return std::string(b);
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string base_name(std::string_view path) {
  // A trailing slash leaves an empty name: base_name("a/b/") is "", and base_name("b") is "b".
  size_t k = path.rfind('/');
  return std::string(k == std::string_view::npos ? path : path.substr(k + 1));
}

std::string dir_name(std::string_view path) {
  // dir_name("a/b") is "a", dir_name("/a") keeps the root "/", and a name without a slash gives
  // "".
  size_t k = path.rfind('/');
  if (k == std::string_view::npos) return "";
  if (k == 0) return "/";
  return std::string(path.substr(0, k));
}

std::string current_dir() {
  std::error_code ec;
  auto p = stdfs::current_path(ec);
  if (ec) throw OsError(ec.value(), ".");
  return p.string();
}

std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return stdfs::path(path).lexically_normal().string();
  // Normalising is purely textual, so links are not resolved. A trailing slash from input like
  // "a/" survives lexically_normal and is dropped next; the size check keeps a lone "/".
  std::string s = stdfs::path(path_join(current_dir(), path)).lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool path_lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(path);
  return static_cast<uint64_t>(st.st_size);
}

std::string read_file(const std::string& path) {
  uint64_t hint = 0;
  File f = File::open_read(path, &hint);
  std::string data;
  // One byte more than the size, so reading a file that did not grow ends
  // with a short read instead of a bigger buffer.
  data.resize(hint ? hint + 1 : 65536);
  size_t got = 0;
  for (;;) {
    size_t n = f.read(data.data() + got, data.size() - got);
    got += n;
    if (got < data.size()) break;
    // A full buffer means more may remain, so the buffer doubles and reading resumes at got.
    data.resize(data.size() * 2);
  }
  data.resize(got);
  return data;
}

std::string read_text_file(const std::string& path) {
  std::string data = read_file(path);
  require_utf8(data);
  return data;
}

void write_file(const std::string& path, std::string_view data) {
  File f = File::open_write(path);
  f.write_all(data);
  f.close();
}

void write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // The pid and a process-wide atomic counter keep temporary names apart across processes and
  // across concurrent calls; O_EXCL refuses a leftover file of the same name.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    // Report the destination, which is what the caller asked to write.
    throw_os_error(path);
  }
  File f(fd, tmp);
  try {
    f.write_all(data);
    // Syncing before the rename puts the new bytes on disk before the name points at them.
    f.sync();
    f.close();
    // A failed rename is reported against the destination; the catch removes the temporary in
    // every failure case.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void copy_file_contents(const std::string& src, const std::string& dst) {
  std::error_code ec;
  // These checks give ENOENT or EISDIR naming the single path at fault; std::filesystem errors
  // name both paths.
  if (!path_exists(src)) throw OsError(ENOENT, src);
  if (is_dir(dst)) throw OsError(EISDIR, dst);
  stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw OsError(ec.value(), src, dst);
}

void copy_metadata(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw_os_error(src);
  // times[0] is the access time and times[1] the modification time. Only the permission bits are
  // copied, not the owner.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw_os_error(dst);
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw_os_error(dst);
}

void copy_file_with_metadata(const std::string& src, const std::string& dst) {
  // A directory destination receives the file under the source's base name.
  std::string target = is_dir(dst) ? path_join(dst, base_name(src)) : dst;
  copy_file_contents(src, target);
  copy_metadata(src, target);
}

void copy_tree(const std::string& src, const std::string& dst) {
  // mkdir fails with EEXIST when dst exists, which enforces that dst must be new.
  if (::mkdir(dst.c_str(), 0777) != 0) throw_os_error(dst);
  for (const std::string& name : list_dir(src)) {
    std::string s = path_join(src, name), d = path_join(dst, name);
    // Links are followed: what a link points to is copied.
    if (is_dir(s)) copy_tree(s, d);
    else copy_file_with_metadata(s, d);
  }
  // Metadata is applied last, because adding entries changes dst's modification time and a
  // read-only mode could block writing into it.
  copy_metadata(src, dst);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  if (is_dir(path)) return;
  stdfs::create_directories(path, ec);
  if (ec) throw OsError(ec.value(), path);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw_os_error(path);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw_os_error(path);
}

void remove_tree(const std::string& path) {
  // remove_all would delete the link instead of failing, so links are refused first.
  if (is_symlink(path)) throw Error("Cannot call rmtree on a symbolic link");
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) throw OsError(ec.value(), path);
}

bool remove_tree_noexcept(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  return !ec;
}

void move_path(const std::string& src, const std::string& dst) {
  std::string target = is_dir(dst) ? path_join(dst, base_name(src)) : dst;
  if (::rename(src.c_str(), target.c_str()) == 0) return;
  // Only EXDEV, a move across file systems, falls back to copying; the source is removed only
  // after the copy has succeeded.
  if (errno != EXDEV) throw OsError(errno, src, target);
  // Real directories are copied as trees; anything else, links included, goes through the
  // single-file branch and is then unlinked.
  if (is_dir(src) && !is_symlink(src)) {
    copy_tree(src, target);
    remove_tree(src);
  } else {
    copy_file_with_metadata(src, target);
    remove_file(src);
  }
}

std::string make_temp_dir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string tmpl = path_join(base, prefix + "XXXXXXXX");
  // mkdtemp rewrites the XXXXXXXX in place, so it needs a writable NUL-terminated buffer; an empty
  // TMPDIR counts as unset.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw_os_error(tmpl);  // mode 0700
  return std::string(buf.data());
}

std::vector<std::string> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) throw_os_error(path);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    // Skips exactly "." and ".."; names such as ".x" or "..a" are kept.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
      continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

static void walk_dir(const std::string& top, const WalkFn& fn) {
  DIR* d = ::opendir(top.c_str());
  // A directory that cannot be opened is skipped silently rather than reported.
  if (!d) return;
  std::vector<std::string> dirs, files;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    bool dir = false;
    // d_type spares a status call. Only links and entries whose type the file system omits need
    // fstatat, which follows links, so a link to a directory lands in dirs.
    if (e->d_type == DT_DIR) {
      dir = true;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), n, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    (dir ? dirs : files).emplace_back(n);
  }
  ::closedir(d);
  // The handle is closed before fn runs, so one directory is open at a time. fn receives dirs by
  // reference, and any names it removes are not descended into.
  fn(top, dirs, files);
  for (const std::string& name : dirs) {
    std::string sub = path_join(top, name);
    // Links to directories stay listed in dirs but are not entered, so link cycles cannot recurse
    // forever.
    if (!is_symlink(sub)) walk_dir(sub, fn);
  }
}

void walk(const std::string& top, const WalkFn& fn) { walk_dir(top, fn); }

}  // namespace tesmor
