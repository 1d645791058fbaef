/*
 * Gathers what the client knows about its installation: platform labels and executable location,
 * build settings read from build.json, ignore patterns, hashes of local files, and helpers for
 * manifest entries. InstalledFiles hashes installed files by relative path so they can be compared
 * with a manifest. Between calls it reuses one folder descriptor for files of the same folder, one
 * growing read buffer and one SHA-256 context. whole gives a file's single digest and blocks gives
 * one hash per block_size piece; both report problems through a Status rather than by throwing.
 */
#include "update/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/fs.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/server_url.h"
#include "core/platform.h"
#include "core/sha256.h"
#include "core/text.h"

namespace tesmor::update {

Platform platform_for_machine(std::string_view machine) {
  // An installed application runs on the system it was built for.
#if defined(__APPLE__)
  const char* system = "Darwin";
#elif defined(_WIN32)
  const char* system = "Windows";
#else
  const char* system = "Linux";
#endif
  platform::Labels l = platform::labels_for(system, machine, platform::Arches::kClient);
  return {l.os, l.arch, l.display};
}

Platform detect_platform() { return platform_for_machine(platform::machine_name()); }

std::string exe_path() {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink writes no NUL and truncates silently, so a result that fills the buffer is read
    // again into a buffer twice the size.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw_os_error("/proc/self/exe");
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string app_dir() { return app_dir(exe_path()); }

std::string app_dir(const std::string& exe_path) {
  std::string dir = dir_name(exe_path);
  // An executable at the root gives an empty folder, which becomes "/".
  return dir.empty() ? "/" : dir;
}

// The returned pointer points into doc, so the caller's document must outlive it. Any exception
// while checking or parsing makes a broken build.json read the same as a missing one.
const rapidjson::Value* community_key_value(const std::string& app_dir, rapidjson::Document& doc) {
  std::string path = path_join(app_dir, "build.json");
  try {
    if (!path_exists(path)) return nullptr;
    parse_json(read_text_file(path), doc);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!doc.IsObject()) return nullptr;
  auto it = doc.FindMember("COMMUNITY_KEY");
  return it == doc.MemberEnd() ? nullptr : &it->value;
}

BuildInfo load_build_info(const std::string& app_dir) {
  BuildInfo info;
  rapidjson::Document doc;
  const rapidjson::Value* key = community_key_value(app_dir, doc);
  // A COMMUNITY_KEY of any type other than string is ignored.
  if (key && key->IsString()) info.community_key.emplace(key->GetString(), key->GetStringLength());
  // doc is only an object if build.json existed and parsed, so a missing file yields an empty
  // BuildInfo.
  if (!doc.IsObject()) return info;
  auto keys = doc.FindMember("PUBLIC_KEYS");
  if (keys != doc.MemberEnd()) {
    // Once PUBLIC_KEYS is present, the list is engaged even when empty. A non-array value gives
    // one "" entry, and each non-string element gives "", so a malformed value is never read as
    // absent.
    info.public_keys.emplace();
    if (!keys->value.IsArray()) info.public_keys->push_back("");
    else
      for (const rapidjson::Value& k : keys->value.GetArray())
        info.public_keys->push_back(k.IsString() ? std::string(k.GetString(), k.GetStringLength()) : "");
  }
  auto url = doc.FindMember("SERVER_URL");
  if (url != doc.MemberEnd() && url->value.IsString())
    info.server_url = normalized_server_url({url->value.GetString(), url->value.GetStringLength()});
  return info;
}

std::optional<std::string> load_community_key(const std::string& app_dir) {
  return load_build_info(app_dir).community_key;
}

std::vector<std::string> read_gitignore(const std::string& app_dir) {
  std::vector<std::string> out;
  read_ignore_file(path_join(app_dir, ".gitignore"), out);
  return out;
}

bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns) {
  return tesmor::is_ignored(rel_path, patterns, IgnoreFlavor::kClient);
}

namespace {

// Appends the hex SHA-256 of each block_size piece of f, read through buf
// (block_size bytes).
void append_block_hashes(File& f, char* buf, size_t block_size, std::vector<std::string>& out) {
  for (;;) {
    size_t n = f.read(buf, block_size);
    if (n == 0) break;
    out.push_back(to_hex(sha256(buf, n)));
    // For a 10000-byte file with 4096-byte blocks, the reads return 4096, 4096 and 1808, giving 3
    // hashes and no fourth read. An exact multiple such as 8192 needs one more read, which returns
    // 0, and an empty file gives no hashes.
    if (n < block_size) break;  // read() only stops short at the end
  }
}

}  // namespace

std::vector<std::string> hash_blocks(const std::string& path, uint64_t block_size) {
  if (block_size == 0) throw Error("block_size must be positive");
  File f = File::open_read(path);
  std::vector<std::string> out;
  // The buffer holds one whole block, which manifest bounds cap at kMaxBlockBytes.
  std::unique_ptr<char[]> buf(new char[block_size]);
  append_block_hashes(f, buf.get(), static_cast<size_t>(block_size), out);
  return out;
}

bool is_block_entry(const rapidjson::Value& val) {
  if (!val.IsObject()) return false;
  auto blocks = val.FindMember("blocks");
  // Only the presence of "sha256" is checked here; its type is checked by callers such as
  // is_hex_sha256.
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

bool is_update_bookkeeping_name(std::string_view name) {
  // The file name alone is compared, so "sub/manifest-x.json" is skipped as well as
  // "manifest.json" at the root.
  if (name == "manifest.json" || name == "update.bat" || name == "update.sh") return true;
  return starts_with(name, "manifest-") && ends_with(name, ".json");
}

std::vector<std::pair<std::string, std::string>> scan_local_files(
    const std::string& app_dir, const std::vector<std::string>& ignore_patterns) {
  IgnoreRules rules(ignore_patterns, IgnoreFlavor::kClient);
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix = app_dir;
  // With the trailing slash, app_dir "/opt/a" and folder "/opt/a/data" give rel_dir "data/". The
  // root folder itself is one byte shorter than prefix, so it gets "".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  walk(app_dir, [&](const std::string& dir, std::vector<std::string>&,
                    std::vector<std::string>& files) {
    std::string rel_dir = dir.size() > prefix.size() ? dir.substr(prefix.size()) + "/" : "";
    for (const std::string& name : files) {
      if (is_update_bookkeeping_name(name)) continue;
      std::string rel = rel_dir + name;
      if (rules.ignored(rel)) continue;
      out.emplace_back(rel, sha256_file_hex(path_join(dir, name)));
    }
  });
  return out;
}

bool is_safe_manifest_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // Only an exact ".." part is refused; "..a" or "a.." passes.
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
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
    // Only an interruption by a signal is retried; data, end of file and every other error go back
    // to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool is_regular_fd(int fd) {
  struct stat st;
  // A failed fstat also counts as not regular.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

InstalledFiles::InstalledFiles(std::string app_dir) : app_dir_(std::move(app_dir)) {}

InstalledFiles::~InstalledFiles() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

// Splits rel at its last "/": "a/b/c" gives folder "a/b" and name "c", and "/x" gives folder "/"
// and name "x". The folder's descriptor is reused while consecutive calls share a folder, so
// callers gain by going through files folder by folder.
int InstalledFiles::open_file(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const bool bare = slash == std::string_view::npos;
  // The folder part keeps a leading "/" of its own, so "/x" and "x" differ.
  std::string_view folder = bare ? std::string_view() : rel.substr(0, slash ? slash : 1);
  std::string_view name = bare ? rel : rel.substr(slash + 1);
  // A bare ".", ".." or a trailing "/" could reach a folder instead of a file, so -1 is returned
  // before any open.
  if (name.empty() || name == "." || name == "..") return -1;
  if (!folder_open_ || folder != folder_) {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_.assign(folder);
    // The folder counts as open even when the open below fails. Later files in the same folder
    // then get -1 without retrying it.
    folder_open_ = true;
    std::string dir = bare && app_dir_.empty() ? std::string(".") : path_join(app_dir_, folder);
    // Only searched, never listed.
    folder_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (folder_fd_ < 0) return -1;
  // name_ keeps a NUL-terminated copy for openat, since a string_view may not end in one.
  name_.assign(name);
  // Reading for a comparison is no access worth recording (O_NOATIME is only
  // allowed on one's own files). Non-blocking, so a pipe in the way cannot
  // hold the open up.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::openat(folder_fd_, name_.c_str(), flags | (noatime_ ? O_NOATIME : 0));
  // Once O_NOATIME is refused, it stays off for every later file of this object.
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
  // A failed first read of a regular file means it cannot be read. A refusal from anything else,
  // such as a pipe, means it is not a regular file.
  if (n < 0) return is_regular_fd(fd) ? Status::kUnreadable : Status::kNotRegular;
  const bool empty_or_full = n == 0 || static_cast<size_t>(n) == kPiece;
  if (empty_or_full && !is_regular_fd(fd)) return Status::kNotRegular;
  uint64_t offset = 0;
  while (n > 0) {
    sha_.update(buf, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    // For a 1000-byte file, one read ends the loop. For 70000 bytes, the reads return 65536 and
    // 4464, and then a third read at offset 70000 returns 0.
    if (static_cast<size_t>(n) < kPiece && offset < kPiece) break;  // all of a small file
    n = pread_retry(fd, buf, kPiece, offset);
    if (n < 0) {
      sha_.finish();  // leaves the context ready for the next file
      return Status::kUnreadable;
    }
  }
  // digest is written only on kHashed; every other status leaves it as it was.
  digest = sha_.finish();
  return Status::kHashed;
}

InstalledFiles::Status InstalledFiles::blocks(std::string_view rel, uint64_t block_size,
                                              std::vector<std::string>& out) {
  // out is cleared first, so each status but kHashed leaves it empty.
  out.clear();
  int fd = open_file(rel);
  if (fd < 0) return failure(rel);
  File f(fd, std::string(rel));
  // The open was non-blocking, so a FIFO at this path has not held it up; it is refused here
  // before any read.
  if (!is_regular_fd(fd)) return Status::kNotRegular;
  // The buffer only grows and is shared with whole, so after one large block size it stays that
  // size for the object's lifetime.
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
