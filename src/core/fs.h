// File-system helpers over POSIX, with Python's os/shutil behaviour where the
// commands depend on it. Failures throw OsError naming the path.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor {

// An open file descriptor, closed on destruction.
class File {
 public:
  static File open_read(const std::string& path);
  // Also gives the file's size, from the same status call.
  static File open_read(const std::string& path, uint64_t* size);
  // Creates or truncates.
  static File open_write(const std::string& path);
  // Opens an existing file for reading and writing without truncating it.
  static File open_read_write(const std::string& path);
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();

  // Reads up to len bytes, retrying short reads until len or end of file.
  size_t read(void* buf, size_t len);
  // Reads up to len bytes at offset without moving the file position,
  // retrying short reads until len or end of file.
  size_t read_at(uint64_t offset, void* buf, size_t len) const;
  // One read call (retried only on EINTR); 0 at end of file.
  size_t read_some(void* buf, size_t len);
  void write_all(const void* buf, size_t len);
  void write_all(std::string_view s) { write_all(s.data(), s.size()); }
  void seek(uint64_t offset);
  uint64_t size() const;
  void sync();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

std::string path_join(std::string_view a, std::string_view b);
std::string base_name(std::string_view path);   // part after the last "/"
std::string dir_name(std::string_view path);    // part before the last "/"
std::string current_dir();
std::string absolute_path(const std::string& path);

bool path_exists(const std::string& path);  // follows links, like os.path.exists
bool path_lexists(const std::string& path);
bool is_dir(const std::string& path);       // follows links
bool is_file(const std::string& path);      // regular file, follows links
bool is_symlink(const std::string& path);
uint64_t file_size(const std::string& path);  // follows links

std::string read_file(const std::string& path);
// Reads a file that must be UTF-8 text (throws Error with Python's decode
// message otherwise).
std::string read_text_file(const std::string& path);

// Writes data to a temporary file beside path and renames it over path, so a
// reader never sees a half-written file and a failure keeps the old one.
// mode is the new file's permission bits (before the umask).
void write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0666);
// Plain create-or-truncate write.
void write_file(const std::string& path, std::string_view data);

// shutil.copyfile / shutil.copy2.
void copy_file_contents(const std::string& src, const std::string& dst);
void copy_file_with_metadata(const std::string& src, const std::string& dst);
void copy_metadata(const std::string& src, const std::string& dst);
// shutil.copytree(src, dst) with copy2 for files; dst must not exist.
void copy_tree(const std::string& src, const std::string& dst);

void make_dirs(const std::string& path);  // os.makedirs(exist_ok=True)
void make_dir(const std::string& path);   // os.mkdir
void remove_file(const std::string& path);
void remove_tree(const std::string& path);          // shutil.rmtree; throws
bool remove_tree_noexcept(const std::string& path);  // ignore_errors=True
void move_path(const std::string& src, const std::string& dst);  // shutil.move
// A new private directory in the system temporary folder named prefix + suffix.
std::string make_temp_dir(const std::string& prefix);

// Names in a directory in the order the operating system lists them.
std::vector<std::string> list_dir(const std::string& path);

// os.walk(top) top-down: fn gets each directory path (top joined with the
// names below it), its subdirectory names (fn may remove names to prune) and
// its file names, each in listing order. Symbolic links to directories are
// listed as directories but not entered; unlistable directories are skipped.
using WalkFn = std::function<void(const std::string& dirpath, std::vector<std::string>& dirnames,
                                  std::vector<std::string>& filenames)>;
void walk(const std::string& top, const WalkFn& fn);

}  // namespace tesmor
