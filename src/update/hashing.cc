#include "update/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/fs.h"
#include "core/sha256.h"

namespace tesmor::update {

namespace {

// Appends the hex SHA-256 of each block_size piece of f, read through buf
// (block_size bytes).
void append_block_hashes(File& f, char* buf, size_t block_size, std::vector<std::string>& out) {
  for (;;) {
    size_t n = f.read(buf, block_size);
    if (n == 0) break;
    out.push_back(to_hex(sha256(buf, n)));
    if (n < block_size) break;  // read() only stops short at the end
  }
}

}  // namespace

std::vector<std::string> hash_blocks(const std::string& path, uint64_t block_size) {
  if (block_size == 0) throw Error("block_size must be positive");
  File f = File::open_read(path);
  std::vector<std::string> out;
  std::unique_ptr<char[]> buf(new char[block_size]);
  append_block_hashes(f, buf.get(), static_cast<size_t>(block_size), out);
  return out;
}

bool is_block_entry(const rapidjson::Value& val) {
  if (!val.IsObject()) return false;
  auto blocks = val.FindMember("blocks");
  return blocks != val.MemberEnd() && blocks->value.IsArray() && val.HasMember("sha256");
}

const rapidjson::Value* entry_sha256(const rapidjson::Value& val) {
  if (val.IsString()) return &val;
  if (val.IsObject()) {
    auto it = val.FindMember("sha256");
    if (it != val.MemberEnd()) return &it->value;
  }
  return nullptr;
}

namespace {

// Closes a descriptor when leaving scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

ssize_t pread_retry(int fd, char* buf, size_t len, uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool is_regular_fd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

InstalledFiles::InstalledFiles(std::string app_dir) : app_dir_(std::move(app_dir)) {}

InstalledFiles::~InstalledFiles() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

int InstalledFiles::open_file(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const bool bare = slash == std::string_view::npos;
  // The folder part keeps a leading "/" of its own, so "/x" and "x" differ.
  std::string_view folder = bare ? std::string_view() : rel.substr(0, slash ? slash : 1);
  std::string_view name = bare ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -1;
  if (!folder_open_ || folder != folder_) {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_.assign(folder);
    folder_open_ = true;
    std::string dir = bare && app_dir_.empty() ? std::string(".") : path_join(app_dir_, folder);
    // Only searched, never listed.
    folder_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (folder_fd_ < 0) return -1;
  name_.assign(name);
  // Reading for a comparison is no access worth recording (O_NOATIME is only
  // allowed on one's own files). Non-blocking, so a pipe in the way cannot
  // hold the open up.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::openat(folder_fd_, name_.c_str(), flags | (noatime_ ? O_NOATIME : 0));
  if (fd < 0 && errno == EPERM && noatime_) {
    noatime_ = false;
    fd = ::openat(folder_fd_, name_.c_str(), flags);
  }
  return fd;
}

bool InstalledFiles::is_regular(std::string_view rel) const {
  return is_file(path_join(app_dir_, rel));
}

InstalledFiles::Status InstalledFiles::whole(std::string_view rel, Digest& digest) {
  constexpr size_t kPiece = 65536;
  int fd = open_file(rel);
  if (fd < 0) return failure(rel);
  FdCloser closer{fd};
  // Not a std::string: resizing one would zero memory about to be overwritten.
  if (buffer_size_ < kPiece) {
    buffer_.reset(new char[kPiece]);
    buffer_size_ = kPiece;
  }
  char* buf = buffer_.get();
  // Read at explicit offsets, which pipes and sockets refuse. What else
  // reads short at offset 0 is a regular file's whole content (a device
  // node would have to hand out exactly the release's bytes to pass); an
  // empty read or a full piece is checked with a status call before it is
  // trusted or read on.
  ssize_t n = pread_retry(fd, buf, kPiece, 0);
  if (n < 0) return is_regular_fd(fd) ? Status::kUnreadable : Status::kNotRegular;
  const bool empty_or_full = n == 0 || static_cast<size_t>(n) == kPiece;
  if (empty_or_full && !is_regular_fd(fd)) return Status::kNotRegular;
  uint64_t offset = 0;
  while (n > 0) {
    sha_.update(buf, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < kPiece && offset < kPiece) break;  // all of a small file
    n = pread_retry(fd, buf, kPiece, offset);
    if (n < 0) {
      sha_.finish();  // leaves the context ready for the next file
      return Status::kUnreadable;
    }
  }
  digest = sha_.finish();
  return Status::kHashed;
}

InstalledFiles::Status InstalledFiles::blocks(std::string_view rel, uint64_t block_size,
                                              std::vector<std::string>& out) {
  out.clear();
  int fd = open_file(rel);
  if (fd < 0) return failure(rel);
  File f(fd, std::string(rel));
  if (!is_regular_fd(fd)) return Status::kNotRegular;
  if (buffer_size_ < block_size) {
    buffer_.reset(new char[block_size]);
    buffer_size_ = static_cast<size_t>(block_size);
  }
  try {
    append_block_hashes(f, buffer_.get(), static_cast<size_t>(block_size), out);
  } catch (const std::exception&) {
    out.clear();
    return Status::kUnreadable;
  }
  return Status::kHashed;
}

}  // namespace tesmor::update
