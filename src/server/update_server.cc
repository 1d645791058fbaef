#include "server/update_server.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <mutex>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/text.h"
#include "publish/zip_reader.h"
#include "release/compiler.h"
#include "release/manifest.h"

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

// One access-log line per file request: method, path, status, body bytes.
void log_request(const httplib::Request& req, int status, uint64_t body_bytes) {
  print_line("[server] " + req.method + " " + req.path + " " + std::to_string(status) + " " +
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
  std::string path;
  explicit Scratch(const std::string& parent) {
    std::string tmpl = path_join(parent, ".incoming-XXXXXX");
    if (!::mkdtemp(tmpl.data())) throw_os_error(tmpl);
    path = tmpl;
  }
  ~Scratch() { remove_tree_noexcept(path); }
};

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
    if (a == "--root") o.root = value();
    else if (a == "--host") o.host = value();
    else if (a == "--port") {
      const std::string& v = value();
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) > 65535)
        throw Error("invalid port: " + v);
      o.port = std::stoi(v);
    } else {
      throw Error("unknown option: " + a);
    }
  }
  return o;
}

bool safe_segment(const std::string& text) {
  if (text.empty() || text[0] == '.') return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool upload_wanted(const std::string& area, const std::string& app, const std::string& version,
                   const std::string& os, const std::string& arch) {
  std::string manifest = path_join(area, release::manifest_file_name(app, os, arch));
  if (!is_file(manifest)) return true;
  rapidjson::Document doc;
  try {
    parse_json(read_text_file(manifest), doc);
  } catch (const Error&) {
    return true;
  }
  if (string_member(doc, "version") != version) return true;
  return !is_dir(path_join(area, release::version_folder_name(app, version, release::display_label(os))));
}

std::string install_release(const std::string& archive, const std::string& area, const std::string& staging) {
  std::string tree = path_join(staging, "tree");
  make_dir(tree);
  zip::extract_all(archive, tree);

  std::string manifest_name;
  std::vector<std::string> folders;
  for (const std::string& name : list_dir(tree)) {
    std::string p = path_join(tree, name);
    if (is_dir(p)) {
      if (!safe_segment(name)) throw Error("unexpected folder in archive: " + py_repr(name));
      folders.push_back(name);
    } else if (starts_with(name, "manifest--") && ends_with(name, ".json") && manifest_name.empty()) {
      manifest_name = name;
    } else {
      throw Error("unexpected file in archive: " + py_repr(name));
    }
  }
  if (manifest_name.empty()) throw Error("archive holds no release manifest");
  if (folders.empty()) throw Error("archive holds no version folder");
  rapidjson::Document doc;
  parse_json(read_text_file(path_join(tree, manifest_name)), doc);
  std::string app = string_member(doc, "app_name"), version = string_member(doc, "version"),
              os = string_member(doc, "os"), arch = string_member(doc, "arch");
  const rapidjson::Value* files = object_member(doc, "files");
  if (app.empty() || version.empty() || os.empty() || arch.empty() || !files)
    throw Error("manifest missing required fields (app_name/version/os/arch/files)");
  if (release::manifest_file_name(app, os, arch) != manifest_name)
    throw Error("manifest name does not match its content: " + manifest_name);

  // Every file the manifest lists must be in the version folder before
  // clients may see the manifest.
  std::string version_folder = release::version_folder_name(app, version, release::display_label(os));
  if (!is_dir(path_join(tree, version_folder))) {
    std::string prefix = app + "-" + version + "-";
    version_folder.clear();
    for (const std::string& f : folders) {
      if (starts_with(f, prefix)) {
        version_folder = f;  // the first, as the publisher picks it
        break;
      }
    }
    if (version_folder.empty()) throw Error("archive holds no folder for " + app + "-" + version);
  }
  for (auto it = files->MemberBegin(); it != files->MemberEnd(); ++it) {
    std::string rel(it->name.GetString(), it->name.GetStringLength());
    if (!is_file(path_join(path_join(tree, version_folder), rel)))
      throw Error("manifest lists a file the archive lacks: " + rel);
  }

  make_dirs(area);
  std::string old = path_join(staging, "old");
  make_dir(old);
  for (const std::string& f : folders) {
    std::string target = path_join(area, f);
    if (path_lexists(target)) move_path(target, path_join(old, f));
    if (::rename(path_join(tree, f).c_str(), target.c_str()) != 0) throw_os_error(target);
  }
  std::string target = path_join(area, manifest_name);
  if (::rename(path_join(tree, manifest_name).c_str(), target.c_str()) != 0) throw_os_error(target);
  return manifest_name;
}

struct UpdateServer::Impl {
  httplib::Server http;
  std::mutex install_mu;  // one upload is installed at a time
};

UpdateServer::UpdateServer(ServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  const std::string root = options_.root;
  httplib::Server& s = impl_->http;
  s.new_task_queue = [] { return new httplib::ThreadPool(8); };
  s.set_read_timeout(60);
  s.set_keep_alive_max_count(1000);
  // Failures the handlers do not answer themselves: a plain 500, no details.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply(res, 500, json_message("detail", "internal error"));
  });
  s.set_write_timeout(60);

  s.Post(R"(/auth/([^/]+)/)", [root](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.matches[1];
    if (!safe_segment(key)) return reply(res, 404, json_message("detail", "Not found"));
    rapidjson::Document body;
    try {
      parse_json(req.body, body);
    } catch (const Error& e) {
      return reply(res, 400, json_message("detail", std::string("invalid JSON: ") + e.what()));
    }
    std::string app = string_member(body, "app_name"), version = string_member(body, "version"),
                os = string_member(body, "os"), arch = string_member(body, "arch");
    for (const std::string* v : {&app, &version, &os, &arch})
      if (!safe_segment(*v)) return reply(res, 400, json_message("detail", "app_name, version, os and arch are required"));
    bool wanted = upload_wanted(path_join(root, key + "/media/update"), app, version, os, arch);
    reply(res, 200, wanted ? R"({"msg": true})" : R"({"msg": false})");
  });

  s.Post(R"(/auth/([^/]+)/upload/)", [this, root](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
    std::string key = req.matches[1];
    if (!safe_segment(key)) return reply(res, 404, json_message("detail", "Not found"));
    if (!req.is_multipart_form_data()) return reply(res, 400, json_message("detail", "multipart/form-data expected"));
    try {
      std::string key_dir = path_join(root, key);
      make_dirs(key_dir);
      Scratch scratch(key_dir);
      std::string archive = path_join(scratch.path, "upload.zip");
      File out;
      bool have_file = false;
      std::string part;
      bool complete = reader(
          [&](const httplib::MultipartFormData& f) {
            part = f.name;
            if (part == "file" && !have_file) {
              out = File::open_write(archive);
              have_file = true;
            } else if (part == "file") {
              part.clear();  // only the first file part counts
            }
            return true;
          },
          [&](const char* data, size_t len) {
            if (part == "file") out.write_all(data, len);
            return true;
          });
      out.close();
      if (!complete) return reply(res, 400, json_message("detail", "upload incomplete"));
      if (!have_file) return reply(res, 400, json_message("detail", "file part missing"));
      std::string manifest;
      {
        std::lock_guard<std::mutex> lk(impl_->install_mu);
        manifest = install_release(archive, path_join(key_dir, "media/update"), scratch.path);
      }
      print_line("[server] installed " + manifest);
      reply(res, 201, json_message("msg", "uploaded " + manifest));
    } catch (const OsError& e) {
      reply(res, 500, json_message("detail", "could not store the upload"));
      print_line(std::string("[server] upload failed: ") + e.what());
    } catch (const Error& e) {
      reply(res, 400, json_message("detail", e.what()));
    }
  });

  s.Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, root); });
}

UpdateServer::~UpdateServer() = default;

int UpdateServer::bind() {
  make_dirs(options_.root);
  if (options_.port == 0) {
    int port = impl_->http.bind_to_any_port(options_.host);
    if (port < 0) throw Error("cannot listen on " + options_.host);
    options_.port = port;
  } else if (!impl_->http.bind_to_port(options_.host, options_.port)) {
    throw Error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  return options_.port;
}

void UpdateServer::run() { impl_->http.listen_after_bind(); }

void UpdateServer::stop() { impl_->http.stop(); }

}  // namespace tesmor::server
