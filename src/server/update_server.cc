#include "server/update_server.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <map>
#include <regex>
#include <set>

#include "core/error.h"
#include "core/filesystem.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/version.h"
#include "zip/zip_reader.h"
#include "core/platform.h"
#include "release/manifest.h"
#include "scaffold/killport.h"
#include "server/tokens.h"
#include "sign/minisign.h"
#include "sign/release_claims.h"
#include "update/installation.h"
#include "delta/index.h"
#include "update/manifest_bounds.h"

namespace tesmor::server {

namespace {

std::string json_message(const std::string& key, const std::string& text) {
  rapidjson::Document d(rapidjson::kObjectType);
  d.AddMember(rapidjson::Value(key.c_str(), d.GetAllocator()), rapidjson::Value(text.c_str(), d.GetAllocator()),
              d.GetAllocator());
  return to_line_json(d);
}

void reply(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

// The file a GET path names below root, or "" when the path is not one the
// server serves (hidden or relative components, not a regular file).
std::string served_file(const std::string& root, const std::string& url_path) {
  if (url_path.size() < 2 || url_path[0] != '/') return "";
  for (const std::string& part : split(std::string_view(url_path).substr(1), '/'))
    if (!safe_segment(part)) return "";
  std::string full = root + url_path;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return full;
}

// Parses a single "bytes=first-last" / "bytes=first-" / "bytes=-suffix" range
// against size. Returns false when the header is absent or not a single
// range (the whole file is sent); *unsatisfiable when it starts past the end.
bool parse_range(const std::string& header, uint64_t size, uint64_t* first, uint64_t* last,
                 bool* unsatisfiable) {
  *unsatisfiable = false;
  if (!starts_with(header, "bytes=")) return false;
  std::string spec(strip(std::string_view(header).substr(6)));
  if (spec.find(',') != std::string::npos) return false;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() < 20 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (a.empty()) {
    if (!digits(b)) return false;
    uint64_t n = std::stoull(b);
    if (n == 0 || size == 0) return *unsatisfiable = true, true;
    *first = n >= size ? 0 : size - n;
    *last = size - 1;
    return true;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  *first = std::stoull(a);
  *last = b.empty() ? size - 1 : std::min<uint64_t>(std::stoull(b), size - 1);
  if (*first >= size) return *unsatisfiable = true, true;
  if (*last < *first) return false;
  return true;
}

// A served path as the log shows it: the access key (its first segment,
// unless that is the keyless area "auth") redacted.
std::string loggable_path(const std::string& path) {
  size_t end = path.find('/', 1);
  std::string first = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  if (first.empty() || first == "auth") return path;
  return "/" + redact_secret(first) + (end == std::string::npos ? "" : path.substr(end));
}

// One access-log line per file request: method, path, status, body bytes.
void log_request(const httplib::Request& req, int status, uint64_t body_bytes) {
  print_line("[server] " + req.method + " " + loggable_path(req.path) + " " + std::to_string(status) + " " +
             std::to_string(req.method == "HEAD" ? 0 : body_bytes));
}

void serve_file(const httplib::Request& req, httplib::Response& res, const std::string& root) {
  std::string path = served_file(root, req.path);
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    reply(res, 404, json_message("detail", "Not found"));
    log_request(req, 404, res.body.size());
    return;
  }
  auto file = std::make_shared<File>(fd, path);
  uint64_t size = file->size();
  std::string type = ends_with(path, ".json") ? "application/json; charset=utf-8" : "application/octet-stream";
  uint64_t first = 0, last = size ? size - 1 : 0;
  bool unsatisfiable = false;
  bool ranged = req.has_header("Range") &&
                parse_range(req.get_header_value("Range"), size, &first, &last, &unsatisfiable);
  // The answer is made here in full; the library's own range handling must
  // not cut it again.
  const_cast<httplib::Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");
  if (unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    log_request(req, 416, 0);
    return;
  }
  uint64_t length = size ? last - first + 1 : 0;
  if (ranged) {
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  log_request(req, res.status, length);
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(
      length, type, [file, first](size_t offset, size_t len, httplib::DataSink& sink) {
        std::string buf(std::min<size_t>(len, 1 << 20), '\0');
        ssize_t n = ::pread(file->fd(), buf.data(), buf.size(), static_cast<off_t>(first + offset));
        if (n <= 0) return false;
        return sink.write(buf.data(), static_cast<size_t>(n));
      });
}

// A folder for one upload, removed when done.
struct Scratch {
  FileSystem& fs;
  std::string path;
  Scratch(FileSystem& fs, const std::string& parent)
      : fs(fs), path(fs.make_unique_dir(path_join(parent, ".incoming-XXXXXX"))) {}
  ~Scratch() {
    try {
      fs.remove_tree(path);
    } catch (const std::exception&) {  // the next start removes it
    }
  }
};

// Holds an exclusive lock on one area while an upload is installed there.
class AreaLock {
 public:
  explicit AreaLock(const std::string& key_dir) {
    std::string path = path_join(key_dir, ".upload.lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_os_error(path);
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw_os_error(path);
  }
  ~AreaLock() { ::close(fd_); }
  AreaLock(const AreaLock&) = delete;
  AreaLock& operator=(const AreaLock&) = delete;

 private:
  int fd_ = -1;
};

constexpr uint64_t kMaxCheckBody = 64 * 1024;        // the permission check's JSON
constexpr size_t kMaxFormField = 1024;               // a multipart field other than the file

// The token of "Authorization: Bearer <token>", or "".
std::string bearer_token(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && to_lower_ascii(h.substr(0, 7)) == "bearer ") return std::string(strip(h.substr(7)));
  return "";
}

// Whether the request may write to the area of key; on refusal fills res.
bool authorized(const std::string& root, const std::string& key, const httplib::Request& req,
                httplib::Response& res) {
  std::string token = bearer_token(req);
  TokenCheck c = TokenCheck::kRefused;
  try {
    c = check_token(root, key, token);
  } catch (const Error& e) {
    print_line(std::string("[server] ") + e.what());
    reply(res, 500, json_message("detail", "token store unreadable"));
    return false;
  }
  if (c == TokenCheck::kAllowed && !token.empty()) return true;
  if (c == TokenCheck::kNoTokens)
    reply(res, 403, json_message("detail", "this server has no upload tokens; create one on the server with: "
                                           "tesmor-cmd token add " + redact_secret(key) + " --root DIR"));
  else if (token.empty())
    reply(res, 401, json_message("detail", "upload token required (Authorization: Bearer <token>)"));
  else
    reply(res, 403, json_message("detail", "upload token refused for this area (unknown, revoked or made for "
                                           "another area); on the server, 'tesmor-cmd token add KEY' makes one "
                                           "for the access key KEY (COMMUNITY_KEY in the build's build.json), "
                                           "or '*' for every area"));
  // The body, if any, is never read; the connection is not reused.
  res.set_header("Connection", "close");
  return false;
}

bool is_true_text(const std::string& v) { return v == "1" || v == "true" || v == "True" || v == "yes"; }

const char* kOsLabels[] = {"windows", "macos", "linux"};

// The member's content, refused when it declares more than cap bytes.
std::string read_member(zip::ZipReader& zr, const zip::ZipEntry& e, uint64_t cap, const char* what) {
  if (e.usize > cap) throw Refused(413, std::string(what) + " is larger than " + std::to_string(cap) + " bytes");
  return zr.read(e);
}

std::string entry_hash(const rapidjson::Value& v) {
  if (v.IsString()) return {v.GetString(), v.GetStringLength()};
  return string_member(v, "sha256");
}

}  // namespace

std::string default_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && *xdg) base = xdg;
  else {
    const char* home = std::getenv("HOME");
    base = path_join(home && *home ? home : ".", ".local/share");
  }
  return path_join(path_join(base, "tesmor"), "update-server");
}

ServerOptions parse_args(const std::vector<std::string>& args) {
  ServerOptions o;
  o.root = default_root();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw Error("option " + a + " needs a value");
      return args[++i];
    };
    auto number = [&](uint64_t lo, uint64_t hi) -> uint64_t {
      const std::string& v = value();
      if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(v) < lo || std::stoull(v) > hi)
        throw Error("invalid value for " + a + ": " + v + " (a whole number from " + std::to_string(lo) +
                    " to " + std::to_string(hi) + ")");
      return std::stoull(v);
    };
    if (a == "--root") o.root = value();
    else if (a == "--host") o.host = value();
    else if (a == "--port") {
      const std::string& v = value();
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) > 65535)
        throw Error("invalid port: " + v);
      o.port = std::stoi(v);
    } else if (a == "--workers") o.workers = static_cast<int>(number(1, 1024));
    else if (a == "--max-upload-mb") o.max_upload = number(1, 1 << 24) << 20;
    else if (a == "--max-unpacked-mb") o.archive.max_total = number(1, 1 << 26) << 20;
    else if (a == "--max-files") o.archive.max_members = number(1, 100000000);
    else if (a == "--max-ratio") o.archive.max_ratio = number(2, 1000000);
    else if (a == "--backlog") o.backlog = static_cast<int>(number(1, 1 << 20));
    else throw Error("unknown option: " + a);
  }
  return o;
}

bool safe_segment(const std::string& text) {
  if (text.empty() || text[0] == '.') return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

std::string published_version(const std::string& area, const std::string& app, const std::string& os,
                              const std::string& arch) {
  std::string manifest = path_join(area, release::manifest_file_name(app, os, arch));
  if (!is_file(manifest)) return "";
  rapidjson::Document doc;
  try {
    parse_json(read_text_file(manifest), doc);
  } catch (const Error&) {
    return "";
  }
  return string_member(doc, "version");
}

bool upload_wanted(const std::string& area, const std::string& app, const std::string& version,
                   const std::string& os, const std::string& arch) {
  if (published_version(area, app, os, arch) != version) return true;
  return !is_dir(path_join(area, release::version_folder_name(app, version, platform::display_label(os))));
}

namespace {

void refuse_downgrade(const std::string& area, const std::string& app, const std::string& version,
                      const std::string& os, const std::string& arch) {
  std::string current = published_version(area, app, os, arch);
  if (!current.empty() && compare_versions(version, current) < 0)
    throw Refused(409, "version " + version + " is older than the published " + current +
                           "; publish it with --allow-downgrade to replace it");
}

// A name the archive uses both for a file and for a folder ("a.txt" and
// "a.txt/b") cannot be unpacked: refused, naming it.
void refuse_file_folder_clash(const zip::ZipReader& zr) {
  std::set<std::string_view> files, folders;
  for (const zip::ZipEntry& e : zr.entries()) {
    std::string_view name = e.name;
    if (e.is_dir()) name.remove_suffix(1);
    else files.insert(name);
    for (size_t slash = name.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = name.rfind('/', slash - 1)) {
      if (!folders.insert(name.substr(0, slash)).second) break;
    }
    if (e.is_dir()) folders.insert(name);
  }
  for (std::string_view f : files)
    if (folders.count(f))
      throw Refused(400, "archive member " + py_repr(std::string(f)) + " is both a file and a folder");
}

// The names a release takes in its area.
struct Release {
  std::string folder, manifest;
  int signatures = 0;    // how many the upload carries (signature_name 0..n-1)
  bool resign = false;   // only the manifest and signatures: the folder is there
  std::vector<std::string> objects;  // names of the patch and compressed files it brings
  bool exchange = false; // the folder replaces the published one of its version
};

// Whether two folders hold the same files with the same bytes, apart from
// the files named in skip at their top (the copies of a release's
// signatures, which differ with every signing).
bool same_tree(const std::string& a, const std::string& b, const std::set<std::string>& skip) {
  auto files_of = [&skip](const std::string& root) {
    std::map<std::string, std::string> out;  // relative path -> path
    walk(root, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
      for (const std::string& f : files) {
        if (dir == root && skip.count(f)) continue;
        std::string path = path_join(dir, f);
        out[path.substr(root.size())] = path;
      }
    });
    return out;
  };
  std::map<std::string, std::string> fa = files_of(a), fb = files_of(b);
  if (fa.size() != fb.size()) return false;
  for (auto ia = fa.begin(), ib = fb.begin(); ia != fa.end(); ++ia, ++ib) {
    if (ia->first != ib->first || is_symlink(ia->second) != is_symlink(ib->second)) return false;
    if (is_symlink(ia->second)) return false;  // never published: not worth comparing
    if (file_size(ia->second) != file_size(ib->second) || sha256_file_hex(ia->second) != sha256_file_hex(ib->second))
      return false;
  }
  return true;
}

// The text of the manifest published in area under manifest_name ("" when
// none).
std::string published_manifest_text(const std::string& area, const std::string& manifest_name) {
  try {
    std::string path = path_join(area, manifest_name);
    return is_file(path) ? read_file(path) : "";
  } catch (const Error&) {
    return "";
  }
}

// What identifies a release's contents: the SHA-256 of its manifest's
// "files" in one-line JSON ("" when the text has none). Other members (the
// index of patches a publish adds) may differ between two uploads of it.
std::string files_identity(const std::string& manifest_text) {
  rapidjson::Document doc;
  try {
    parse_json(manifest_text, doc);
  } catch (const Error&) {
    return "";
  }
  const rapidjson::Value* files = object_member(doc, "files");
  return files ? sha256_hex(to_line_json(*files)) : "";
}

std::string already_published(const std::string& version) {
  return "version " + version + " is already published with other files; a published version does not "
         "change (publish it with --replace to replace it)";
}

// Moves a checked release from the scratch tree into the area: the version
// folder (unless re-signing; exchanged with the published one when it
// replaces it), then the signatures and the manifest, each in one rename.
// What it replaces is kept in the scratch folder until the manifest is in,
// and put back when a step fails, so the area then serves what it served
// before.
void publish(FileSystem& fs, const std::string& tree, const std::string& area, const std::string& staging,
             const Release& r) {
  std::vector<std::function<void()>> undo;  // what puts each step back
  auto move = [&](const std::string& from, const std::string& to) {
    fs.rename(from, to);
    undo.push_back([&fs, from, to] { fs.rename(to, from); });
  };
  try {
    fs.make_dirs(area);
    // Patches and compressed files first: they only add to what the area
    // serves (their names say what they hold), and the manifest that names
    // them comes last.
    if (!r.objects.empty()) fs.make_dirs(path_join(area, delta::kObjectFolder));
    for (const std::string& name : r.objects) fs.rename(path_join(tree, name), path_join(area, name));
    const std::string target = path_join(area, r.folder);
    if (!r.resign) {
      const std::string incoming = path_join(tree, r.folder);
      if (r.exchange) {
        // One step: a reader finds the old folder or the new one, never none.
        fs.exchange(incoming, target);
        undo.push_back([&fs, incoming, target] { fs.exchange(incoming, target); });
      } else {
        move(incoming, target);
      }
    }
    for (int i = 0; i < sign::kMaxSignatures; ++i) {
      const std::string name = sign::signature_name(r.manifest, i);
      const std::string signature_target = path_join(area, name);
      const std::string old_signature = path_join(staging, "old-" + name);
      if (i < r.signatures) {
        // The old signature stays served until the new one replaces it.
        if (fs.exists(signature_target)) {
          fs.link(signature_target, old_signature);
          undo.push_back([&fs, old_signature, signature_target] { fs.rename(old_signature, signature_target); });
          fs.rename(path_join(tree, name), signature_target);
        } else {
          move(path_join(tree, name), signature_target);  // new: undone by taking it away again
        }
      } else if (fs.exists(signature_target)) {
        move(signature_target, old_signature);  // it would not match the new manifest
      }
    }
    fs.rename(path_join(tree, r.manifest), path_join(area, r.manifest));
  } catch (...) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

}  // namespace

Installed install_release(const std::string& archive, const std::string& area, const std::string& staging,
                          const zip::ZipLimits& limits, bool allow_downgrade, FileSystem& fs, bool replace) {
  zip::ZipReader zr = [&] {
    try {
      return zip::ZipReader(archive);
    } catch (const OsError&) {
      throw;
    } catch (const Error& e) {
      throw Refused(400, e.what());
    }
  }();
  try {
    zip::check_limits(zr, limits);
  } catch (const Error& e) {
    throw Refused(413, e.what());
  }

  // The manifest: the one member at the archive's root named like one.
  const zip::ZipEntry* manifest_entry = nullptr;
  for (const zip::ZipEntry& e : zr.entries()) {
    if (e.name.find('/') == std::string::npos && starts_with(e.name, "manifest--") && ends_with(e.name, ".json")) {
      if (manifest_entry) throw Refused(400, "archive holds more than one release manifest");
      manifest_entry = &e;
    }
  }
  if (!manifest_entry) throw Refused(400, "archive holds no release manifest");
  const std::string manifest_name = manifest_entry->name;
  const std::string manifest_text = read_member(zr, *manifest_entry, kJsonMaxBytes, "the manifest");
  rapidjson::Document doc;
  try {
    parse_json(manifest_text, doc);
  } catch (const Error& e) {
    throw Refused(400, std::string("manifest is not valid JSON: ") + e.what());
  }
  std::string app = string_member(doc, "app_name"), version = string_member(doc, "version"),
              os = string_member(doc, "os"), arch = string_member(doc, "arch");
  const rapidjson::Value* files = object_member(doc, "files");
  if (app.empty() || version.empty() || os.empty() || arch.empty() || !files)
    throw Refused(400, "manifest missing required fields (app_name/version/os/arch/files)");
  for (const std::string* v : {&app, &version, &arch})
    if (!safe_segment(*v)) throw Refused(400, "unsafe manifest field: " + py_repr(*v));
  if (std::find(std::begin(kOsLabels), std::end(kOsLabels), os) == std::end(kOsLabels))
    throw Refused(400, "unknown os in manifest: " + py_repr(os));
  if (release::manifest_file_name(app, os, arch) != manifest_name)
    throw Refused(400, "manifest name does not match its content: " + manifest_name);
  if (files->MemberCount() == 0) throw Refused(400, "manifest lists no files");

  // Only this release's own names: its version folder, its manifest and
  // the manifest's signature.
  const std::string folder = release::version_folder_name(app, version, platform::display_label(os));
  std::vector<const zip::ZipEntry*> signature_entries(sign::kMaxSignatures, nullptr);
  bool folder_members = false;
  // The patch and compressed files the manifest describes, with their sizes
  // and, for patches, their hashes.
  std::map<std::string, uint64_t> object_sizes;
  std::map<std::string, std::string> object_hashes;
  const delta::Index index = delta::parse_index(doc);
  for (const auto& [path, fd] : index.files) {
    if (fd.compressed) object_sizes[fd.compressed->path] = fd.compressed->size;
    for (const delta::PatchRef& p : fd.patches) {
      object_sizes[p.path] = p.size;
      object_hashes[p.path] = p.sha256;
    }
  }
  std::vector<std::string> objects;
  for (const zip::ZipEntry& e : zr.entries()) {
    try {
      zip::checked_member_name(e.name);
    } catch (const Error& err) {
      throw Refused(400, err.what());
    }
    if (e.is_symlink()) throw Refused(400, "unsafe archive member " + py_repr(e.name) + ": symbolic link");
    if (&e == manifest_entry) continue;
    bool is_signature = false;
    for (int i = 0; i < sign::kMaxSignatures; ++i)
      if (e.name == sign::signature_name(manifest_name, i)) {
        if (signature_entries[i]) throw Refused(400, "duplicate archive member " + py_repr(e.name));
        signature_entries[i] = &e;
        is_signature = true;
      }
    if (is_signature) continue;
    if (e.name == std::string(delta::kObjectFolder) + "/" && e.is_dir()) continue;
    if (starts_with(e.name, std::string(delta::kObjectFolder) + "/")) {
      // A patch or compressed file: one of the names the manifest's index
      // gives, of the size it gives.
      auto it = object_sizes.find(e.name);
      if (e.is_dir() || it == object_sizes.end())
        throw Refused(400, "unexpected member in archive: " + py_repr(e.name) + " (not in the manifest)");
      if (it->second != e.usize) throw Refused(400, "file does not match its size in the manifest: " + e.name);
      objects.push_back(e.name);
      continue;
    }
    folder_members = true;
    if (!starts_with(e.name, folder + "/"))
      throw Refused(400, "unexpected member in archive: " + py_repr(e.name) + " (only " + folder + "/, delta/ and " +
                             manifest_name + " belong to this release)");
  }
  refuse_file_folder_clash(zr);
  for (auto it = files->MemberBegin(); it != files->MemberEnd(); ++it) {
    std::string rel(it->name.GetString(), it->name.GetStringLength());
    bool safe = update::is_safe_manifest_path(rel);
    try {
      zip::checked_member_name(folder + "/" + rel);
    } catch (const Error&) {
      safe = false;
    }
    if (!safe) throw Refused(400, "unsafe path in manifest: " + py_repr(rel));
    std::string hash = entry_hash(it->value);
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
      throw Refused(400, "manifest entry without a SHA-256: " + py_repr(rel));
  }
  // What every installation would refuse is not published.
  if (!update::is_sane_version(version))
    throw Refused(400, "installations would refuse this release: unusable version " + py_repr(version));
  std::string refusal = update::files_refusal(*files);
  if (!refusal.empty()) throw Refused(400, "installations would refuse this release: " + refusal);
  int signatures = 0;
  while (signatures < sign::kMaxSignatures && signature_entries[signatures]) ++signatures;
  for (int i = signatures; i < sign::kMaxSignatures; ++i)
    if (signature_entries[i])
      throw Refused(400, "archive lacks " + sign::signature_name(manifest_name, signatures) + " before " +
                             sign::signature_name(manifest_name, i));
  // An archive with only the manifest and its signatures re-signs a version
  // that is published already (a deliberate rollback): its folder must be
  // there with every listed file unchanged.
  const bool resign = !folder_members && objects.empty();
  if (resign && signatures == 0) throw Refused(400, "archive holds no files and no signature");
  if (!allow_downgrade) refuse_downgrade(area, app, version, os, arch);

  std::string tree = path_join(staging, "tree");
  fs.make_dir(tree);
  if (resign) {
    const std::string published = path_join(area, folder);
    if (!is_dir(published) || is_symlink(published))
      throw Refused(404, "version " + version + " is not on the server (no " + folder + "/)");
    for (auto it = files->MemberBegin(); it != files->MemberEnd(); ++it) {
      std::string rel(it->name.GetString(), it->name.GetStringLength());
      std::string path = path_join(published, rel);
      if (!is_file(path) || is_symlink(path) || sha256_file_hex(path) != entry_hash(it->value))
        throw Refused(409, "the published " + folder + "/ does not match this manifest: " + rel);
    }
    for (int i = 0; i < signatures; ++i)
      fs.write_file(path_join(tree, sign::signature_name(manifest_name, i)),
                    read_member(zr, *signature_entries[i], sign::kMaxSignatureFileBytes, "the signature"));
    fs.write_file(path_join(tree, manifest_name), manifest_text);
    publish(fs, tree, area, staging, {folder, manifest_name, signatures, true});
    return {manifest_name, false};
  }

  // Unpack, then compare every listed file with its hash.
  for (const zip::ZipEntry& e : zr.entries()) {
    if (&e == manifest_entry) continue;
    std::string dest = path_join(tree, e.is_dir() ? e.name.substr(0, e.name.size() - 1) : e.name);
    if (e.is_dir()) {
      fs.make_dirs(dest);
      continue;
    }
    if (std::find(signature_entries.begin(), signature_entries.end(), &e) != signature_entries.end()) {
      fs.write_file(dest, read_member(zr, e, sign::kMaxSignatureFileBytes, "the signature"));
      continue;
    }
    fs.make_dirs(dir_name(dest));
    if (fs.exists(dest)) throw Refused(400, "duplicate archive member " + py_repr(e.name));
    try {
      File out = fs.create_file(dest);
      zr.extract(e, out);
    } catch (const OsError&) {
      throw;
    } catch (const Error& err) {
      throw Refused(400, err.what());
    }
  }
  fs.write_file(path_join(tree, manifest_name), manifest_text);
  const std::string new_folder = path_join(tree, folder);
  for (auto it = files->MemberBegin(); it != files->MemberEnd(); ++it) {
    std::string rel(it->name.GetString(), it->name.GetStringLength());
    std::string path = path_join(new_folder, rel);
    if (!is_file(path) || is_symlink(path)) throw Refused(400, "manifest lists a file the archive lacks: " + rel);
    if (sha256_file_hex(path) != entry_hash(it->value))
      throw Refused(400, "file does not match its SHA-256 in the manifest: " + rel);
  }
  for (const std::string& name : objects) {
    auto h = object_hashes.find(name);
    if (h != object_hashes.end() && sha256_file_hex(path_join(tree, name)) != h->second)
      throw Refused(400, "file does not match its SHA-256 in the manifest: " + name);
  }
  // A copy of the signatures stays in the version folder: it vouches for
  // the folder's manifest when the version is re-signed later.
  // (Never over a file of the release itself.)
  std::set<std::string> copies;
  for (int i = 0; i < signatures; ++i) {
    const std::string name = sign::signature_name(manifest_name, i);
    if (!files->HasMember(name.c_str())) fs.write_file(path_join(new_folder, name), read_file(path_join(tree, name)));
  }
  for (int i = 0; i < sign::kMaxSignatures; ++i) {
    const std::string name = sign::signature_name(manifest_name, i);
    if (!files->HasMember(name.c_str())) copies.insert(name);
  }
  Release release{folder, manifest_name, signatures, false, objects};
  const std::string target = path_join(area, folder);
  if (is_dir(target)) {
    // A published version does not change unless its publisher says so:
    // installations have verified its files.
    const bool same_pointer = published_version(area, app, os, arch) == version;
    if (same_tree(new_folder, target, copies)) {
      if (same_pointer) {
        if (files_identity(published_manifest_text(area, manifest_name)) == files_identity(manifest_text))
          return {manifest_name, true};
        if (!replace) throw Refused(409, already_published(version));
      }
      release.resign = true;  // the folder is there already
    } else if (!replace) {
      throw Refused(409, already_published(version));
    } else {
      release.exchange = true;
    }
  }
  publish(fs, tree, area, staging, release);
  return {manifest_name, false};
}

void remove_stale_scratch(const std::string& root) {
  if (!is_dir(root)) return;
  for (const std::string& key : list_dir(root)) {
    std::string key_dir = path_join(root, key);
    if (!safe_segment(key) || !is_dir(key_dir) || is_symlink(key_dir)) continue;
    for (const std::string& name : list_dir(key_dir))
      if (starts_with(name, ".incoming-")) remove_tree_noexcept(path_join(key_dir, name));
  }
}

struct UpdateServer::Impl {
  httplib::Server http;
  int listen_fd = -1;  // the socket last made for listening
};

static int system_backlog() {
  try {
    std::string v(strip(read_file("/proc/sys/net/core/somaxconn")));
    if (!v.empty() && v.size() < 10 && v.find_first_not_of("0123456789") == std::string::npos)
      return std::max(std::stoi(v), SOMAXCONN);
  } catch (const std::exception&) {
  }
  return SOMAXCONN;
}

UpdateServer::UpdateServer(ServerOptions options, FileSystem& fs)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  FileSystem* files = &fs;
  const std::string root = options_.root;
  const ServerOptions opts = options_;
  httplib::Server& s = impl_->http;
  // A worker per connection: enough of them, and short idle and read
  // time-outs, so idle keep-alive or stalled clients cannot hold them all.
  int workers = opts.workers;
  s.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  s.set_read_timeout(15);
  s.set_write_timeout(60);
  s.set_keep_alive_timeout(2);
  s.set_keep_alive_max_count(100);
  s.set_payload_max_length(static_cast<size_t>(opts.max_upload));
  // No SO_REUSEPORT: a second server must not share the port.
  s.set_socket_options([impl = impl_.get()](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd = sock;
  });
  // Failures the handlers do not answer themselves: a plain 500, no details.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply(res, 500, json_message("detail", "internal error"));
  });
  // A client waiting for "100 Continue" before sending an upload learns at
  // once when it may not write there.
  s.set_expect_100_continue_handler([root](const httplib::Request& req, httplib::Response& res) {
    std::smatch m;
    static const std::regex upload_path(R"(^/auth/([^/]+)/(upload/)?$)");
    if (req.method == "POST" && std::regex_match(req.path, m, upload_path)) {
      std::string key = m[1];
      if (!safe_segment(key)) return reply(res, 404, json_message("detail", "Not found")), 404;
      if (!authorized(root, key, req, res)) return res.status;
    }
    return 100;
  });

  s.Post(R"(/auth/([^/]+)/)", [root](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    std::string key = req.matches[1];
    if (!safe_segment(key)) return reply(res, 404, json_message("detail", "Not found"));
    if (!authorized(root, key, req, res)) return;
    std::string text;
    bool too_large = false;
    reader([&](const char* data, size_t len) {
      if (text.size() + len > kMaxCheckBody) return too_large = true, false;
      text.append(data, len);
      return true;
    });
    if (too_large) {
      res.set_header("Connection", "close");
      return reply(res, 413, json_message("detail", "request body too large"));
    }
    rapidjson::Document body;
    try {
      parse_json(text, body);
    } catch (const Error& e) {
      return reply(res, 400, json_message("detail", std::string("invalid JSON: ") + e.what()));
    }
    std::string app = string_member(body, "app_name"), version = string_member(body, "version"),
                os = string_member(body, "os"), arch = string_member(body, "arch");
    for (const std::string* v : {&app, &version, &os, &arch})
      if (!safe_segment(*v)) return reply(res, 400, json_message("detail", "app_name, version, os and arch are required"));
    auto flag = [&body](const char* name) {
      return body.IsObject() && body.HasMember(name) && body[name].IsBool() && body[name].GetBool();
    };
    bool allow_downgrade = flag("allow_downgrade");
    std::string area = path_join(root, key + "/media/update");
    if (flag("rollback")) {
      // Re-signing a published version: wanted whenever its folder is there.
      std::string folder = release::version_folder_name(app, version, platform::display_label(os));
      if (!is_dir(path_join(area, folder)))
        return reply(res, 404, json_message("detail", "version " + version + " is not on the server"));
      return reply(res, 200, R"({"msg": true})");
    }
    if (!allow_downgrade) {
      try {
        refuse_downgrade(area, app, version, os, arch);
      } catch (const Refused& e) {
        return reply(res, e.status(), json_message("detail", e.what()));
      }
    }
    bool wanted = flag("replace") || upload_wanted(area, app, version, os, arch);
    // The same version with other files is refused before the upload.
    std::string sent_hash = string_member(body, "files_sha256");
    if (!wanted && !sent_hash.empty() &&
        sent_hash != files_identity(published_manifest_text(area, release::manifest_file_name(app, os, arch))))
      return reply(res, 409, json_message("detail", already_published(version)));
    reply(res, 200, wanted ? R"({"msg": true})" : R"({"msg": false})");
  });

  s.Post(R"(/auth/([^/]+)/upload/)", [root, opts, files](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
    std::string key = req.matches[1];
    if (!safe_segment(key)) return reply(res, 404, json_message("detail", "Not found"));
    if (!authorized(root, key, req, res)) return;
    if (!req.is_multipart_form_data()) return reply(res, 400, json_message("detail", "multipart/form-data expected"));
    auto too_large_answer = [&res] {
      res.set_header("Connection", "close");
      reply(res, 413, json_message("detail", "upload larger than the server accepts"));
    };
    const std::string length = req.get_header_value("Content-Length");
    if (!length.empty() && length.size() < 20 && length.find_first_not_of("0123456789") == std::string::npos &&
        std::stoull(length) > opts.max_upload)
      return too_large_answer();
    try {
      std::string key_dir = path_join(root, key);
      files->make_dirs(key_dir);
      Scratch scratch(*files, key_dir);
      std::string archive = path_join(scratch.path, "upload.zip");
      File out;
      bool have_file = false, too_large = false;
      uint64_t received = 0;
      std::string part;
      std::map<std::string, std::string> fields;
      bool complete = reader(
          [&](const httplib::MultipartFormData& f) {
            part = f.name;
            if (part == "file" && !have_file) {
              out = files->create_file(archive);
              have_file = true;
            } else if (part == "file") {
              part.clear();  // only the first file part counts
            } else {
              fields[part];
            }
            return true;
          },
          [&](const char* data, size_t len) {
            received += len;
            if (received > opts.max_upload) return too_large = true, false;
            if (part == "file") out.write_all(data, len);
            else if (!part.empty()) {
              std::string& v = fields[part];
              if (v.size() + len > kMaxFormField) return too_large = true, false;
              v.append(data, len);
            }
            return true;
          });
      out.close();
      if (too_large || res.status == 413) return too_large_answer();
      if (!complete) return reply(res, 400, json_message("detail", "upload incomplete"));
      if (!have_file) return reply(res, 400, json_message("detail", "file part missing"));
      bool allow_downgrade = is_true_text(fields["allow_downgrade"]);
      bool replace = is_true_text(fields["replace"]);
      Installed installed;
      {
        AreaLock lock(key_dir);
        installed = install_release(archive, path_join(key_dir, "media/update"), scratch.path, opts.archive,
                                    allow_downgrade, *files, replace);
      }
      if (installed.unchanged) {
        print_line("[server] " + installed.manifest + " in " + redact_secret(key) + " was published already");
        return reply(res, 200, json_message("msg", "already published " + installed.manifest));
      }
      print_line("[server] installed " + installed.manifest + " in " + redact_secret(key));
      reply(res, 201, json_message("msg", "uploaded " + installed.manifest));
    } catch (const Refused& e) {
      reply(res, e.status(), json_message("detail", e.what()));
    } catch (const OsError& e) {
      reply(res, 500, json_message("detail", "could not store the upload"));
      print_line("[server] upload failed: " + redact_in(e.what(), key));
    } catch (const Error& e) {
      reply(res, 400, json_message("detail", e.what()));
    }
  });

  s.Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, root); });
}

UpdateServer::~UpdateServer() = default;

int UpdateServer::bind() {
  make_dirs(options_.root);
  remove_stale_scratch(options_.root);
  if (options_.port == 0) {
    int port = impl_->http.bind_to_any_port(options_.host);
    if (port < 0) throw Error("cannot listen on " + options_.host);
    options_.port = port;
  } else if (!impl_->http.bind_to_port(options_.host, options_.port)) {
    const std::string port = std::to_string(options_.port);
    std::string holder;
    for (pid_t pid : scaffold::listening_pids(options_.port)) {
      std::string name;
      try {
        name = std::string(rstrip_char(read_file("/proc/" + std::to_string(pid) + "/comm"), '\n'));
      } catch (const Error&) {
      }
      holder += (holder.empty() ? "" : ", ") + ("PID " + std::to_string(pid)) + (name.empty() ? "" : " (" + name + ")");
    }
    if (holder.empty() && !scaffold::is_port_in_use(options_.port))
      throw Error("cannot listen on " + options_.host + ":" + port);
    throw Error("cannot listen on " + options_.host + ":" + port + ": the port is in use" +
                (holder.empty() ? "" : " by " + holder) + "; choose another with --port N or free it with: "
                "tesmor-cmd killport " + port);
  }
  // The HTTP library listens with a queue of 5 connections: under many
  // clients opening new connections it overflows and each dropped one waits
  // a second for its retry. Listening again sets the queue's length.
  int backlog = options_.backlog > 0 ? options_.backlog : system_backlog();
  if (impl_->listen_fd >= 0 && ::listen(impl_->listen_fd, backlog) != 0)
    throw_os_error("listen on " + options_.host);
  return options_.port;
}

void UpdateServer::run() { impl_->http.listen_after_bind(); }

void UpdateServer::stop() { impl_->http.stop(); }

}  // namespace tesmor::server
