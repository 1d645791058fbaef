#include "update/state.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/fs.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"

namespace tesmor::update {

Platform platform_for_machine(std::string_view machine) {
  std::string m = to_lower_ascii(machine);
  std::string arch = (m == "arm64" || m == "aarch64") ? "arm64"
                     : starts_with(m, "armv")         ? "armv7"
                                                      : "x64";
#if defined(__APPLE__)
  return {"macos", arch, "macOS"};
#elif defined(_WIN32)
  return {"windows", arch, "Windows"};
#else
  return {"linux", arch, "Linux"};
#endif
}

Platform detect_platform() {
  struct utsname u {};
  uname(&u);
  return platform_for_machine(u.machine);
}

std::string exe_path() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw_os_error("/proc/self/exe");
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string app_dir() {
  std::string exe = exe_path();
  std::string dir = dir_name(exe);
  return dir.empty() ? "/" : dir;
}

namespace {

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

}  // namespace

std::optional<std::string> load_community_key_json(const std::string& app_dir) {
  rapidjson::Document doc;
  const rapidjson::Value* v = community_key_value(app_dir, doc);
  if (!v) return std::nullopt;
  return to_line_json(*v);
}

std::optional<std::string> load_community_key(const std::string& app_dir) {
  rapidjson::Document doc;
  const rapidjson::Value* v = community_key_value(app_dir, doc);
  if (!v || !v->IsString()) return std::nullopt;
  return std::string(v->GetString(), v->GetStringLength());
}

std::vector<std::string> read_gitignore(const std::string& app_dir) {
  std::vector<std::string> out;
  read_ignore_file(path_join(app_dir, ".gitignore"), out);
  return out;
}

bool is_ignored(std::string_view rel_path, const std::vector<std::string>& patterns) {
  return tesmor::is_ignored(rel_path, patterns, IgnoreFlavor::kClient);
}

std::string sha256_file(const std::string& path) { return sha256_file_hex(path); }

std::vector<std::string> hash_blocks(const std::string& path, uint64_t block_size) {
  if (block_size == 0) throw Error("block_size must be positive");
  File f = File::open_read(path);
  std::vector<std::string> out;
  std::string buf(static_cast<size_t>(block_size), '\0');
  for (;;) {
    size_t n = f.read(buf.data(), buf.size());
    if (n == 0) break;
    out.push_back(to_hex(sha256(buf.data(), n)));
  }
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

std::string entry_sha256_text(const rapidjson::Value& val) {
  const rapidjson::Value* v = entry_sha256(val);
  if (!v || !v->IsString()) return "";
  return std::string(v->GetString(), v->GetStringLength());
}

std::vector<std::pair<std::string, std::string>> scan_local_files(
    const std::string& app_dir, const std::vector<std::string>& ignore_patterns) {
  IgnoreRules rules(ignore_patterns, IgnoreFlavor::kClient);
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix = app_dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  walk(app_dir, [&](const std::string& dir, std::vector<std::string>&,
                    std::vector<std::string>& files) {
    std::string rel_dir = dir.size() > prefix.size() ? dir.substr(prefix.size()) + "/" : "";
    for (const std::string& name : files) {
      if (name == "manifest.json" || name == "update.bat" || name == "update.sh") continue;
      if (starts_with(name, "manifest-") && ends_with(name, ".json")) continue;
      std::string rel = rel_dir + name;
      if (rules.ignored(rel)) continue;
      out.emplace_back(rel, sha256_file(path_join(dir, name)));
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
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace tesmor::update

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>


namespace tesmor::update {

// SHA-256 with the algorithm fetched once: initialising a context by name
// looks the algorithm up under a lock every time, which costs more than
// hashing a small file.
struct InstalledFiles::Hasher {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Hasher() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  void start() {
    if (!md || !ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1)
      throw Error("SHA-256 is not available");
  }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx, data, n); }
  void finish(Digest& d) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d.data(), &len);
  }
};

namespace {

// Closes a descriptor when leaving scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

InstalledFiles::InstalledFiles(std::string app_dir) : app_dir_(std::move(app_dir)) {}

InstalledFiles::~InstalledFiles() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
}

int InstalledFiles::open_regular(std::string_view rel, bool need_size, bool* regular,
                                 uint64_t* size) {
  *regular = false;
  *size = 0;
  // The joined path in a reused buffer: app_dir/rel, or rel when absolute.
  if (app_dir_.empty() || (!rel.empty() && rel[0] == '/')) {
    path_.assign(rel);
  } else {
    path_.assign(app_dir_);
    if (path_.back() != '/') path_ += '/';
    path_.append(rel);
  }
  size_t slash = path_.rfind('/');
  std::string_view dir = slash == std::string::npos ? std::string_view(".")
                         : slash == 0               ? std::string_view("/")
                                                    : std::string_view(path_).substr(0, slash);
  const char* name = path_.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return -1;
  if (cached_fd_ < 0 || dir != cached_dir_) {
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_dir_.assign(dir);
    listed_ = false;
    types_.clear();
    // Opened for reading to list it; a folder one may only search is still
    // good for opening files in it.
    cached_fd_ = ::open(cached_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    list_pending_ = cached_fd_ >= 0;
    if (!list_pending_) cached_fd_ = ::open(cached_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (cached_fd_ < 0) return -1;
  if (!need_size && list_pending_) {
    list_pending_ = false;
    // Folders far bigger than any release folder are not worth listing.
    constexpr size_t kMaxListed = 65536;
    struct stat st;
    if (::fstat(cached_fd_, &st) == 0 && listed_dirs_.emplace(st.st_dev, st.st_ino).second)
      listed_ = types_.load(cached_fd_, kMaxListed);
  }
  bool listed_regular =
      !need_size && listed_ && types_.type(name) == FolderTypes::Type::kRegular;
  // Reading for a comparison is no access worth recording (O_NOATIME is
  // only allowed on one's own files).
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = ::openat(cached_fd_, name, flags | (noatime_ ? O_NOATIME : 0));
  if (fd < 0 && errno == EPERM && noatime_) {
    noatime_ = false;
    fd = ::openat(cached_fd_, name, flags);
  }
  if (fd < 0) {
    struct stat st;
    *regular = ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return -1;
  }
  if (listed_regular) {
    *size = kUnknownSize;
    *regular = true;
    return fd;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  *regular = true;
  return fd;
}

InstalledFiles::Status InstalledFiles::whole(std::string_view rel, Digest& digest) {
  constexpr size_t kPiece = 65536;
  bool regular;
  uint64_t size = 0;
  int fd = open_regular(rel, false, &regular, &size);
  if (fd < 0) return regular ? Status::kUnreadable : Status::kNotRegular;
  FdCloser closer{fd};
  // Not a std::string: resizing one would zero memory about to be overwritten.
  if (buffer_size_ < kPiece) {
    buffer_.reset(new char[kPiece]);
    buffer_size_ = kPiece;
  }
  if (!sha_) sha_ = std::make_unique<Hasher>();
  sha_->start();
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer_.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::kUnreadable;
    }
    if (n == 0) break;
    sha_->update(buffer_.get(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
    // A short read of a regular file is its end (when the size is known,
    // one that reaches it).
    if (static_cast<size_t>(n) < kPiece && (size == kUnknownSize || total == size)) break;
  }
  sha_->finish(digest);
  return Status::kHashed;
}

InstalledFiles::Status InstalledFiles::blocks(std::string_view rel, uint64_t block_size,
                                              std::vector<std::string>& out) {
  out.clear();
  bool regular;
  uint64_t size = 0;
  int fd = open_regular(rel, true, &regular, &size);
  if (fd < 0) return regular ? Status::kUnreadable : Status::kNotRegular;
  File f(fd, std::string(rel));
  if (buffer_size_ < block_size) {
    buffer_.reset(new char[block_size]);
    buffer_size_ = static_cast<size_t>(block_size);
  }
  try {
    for (;;) {
      size_t n = f.read(buffer_.get(), static_cast<size_t>(block_size));
      if (n == 0) break;
      out.push_back(to_hex(sha256(buffer_.get(), n)));
    }
  } catch (const std::exception&) {
    out.clear();
    return Status::kUnreadable;
  }
  return Status::kHashed;
}

}  // namespace tesmor::update
