#include "publish/publisher.h"

#include <rapidjson/document.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "zip/zip_writer.h"
#include "core/platform.h"
#include "core/server_url.h"
#include "release/config.h"
#include "release/manifest.h"
#include "publish/patches.h"
#include "sign/release_claims.h"
#include "sign/release_signer.h"
#include "publish/s3_target.h"
#include "publish/target.h"

namespace tesmor::publish {

namespace {

void say(const std::string& text) { print_line("[publisher] " + text); }
// A line that says why the run stops (stderr on the command line).
void fail(const std::string& text) { print_failure("[publisher] " + text); }

// The "detail" of a JSON error answer ("" when there is none).
std::string answer_detail(const std::string& body) {
  rapidjson::Document d;
  try {
    parse_json(to_valid_utf8(body), d);
    return first_chars(string_member(d, "detail"), 500);
  } catch (const Error&) {
    return "";
  }
}

// An error answer as a sentence: its detail when it has one, else the start
// of its body.
std::string refusal_text(long status, const std::string& body) {
  std::string detail = answer_detail(body);
  if (status == 409 && !detail.empty()) return "the server refused the release: " + detail;
  return "HTTP " + std::to_string(status) + ": " + (detail.empty() ? first_chars(to_valid_utf8(body), 500) : detail);
}

// Parses a JSON file; false after printing why not.
bool parse_json_file(const std::string& path, const char* what, rapidjson::Document& doc) {
  try {
    parse_json(read_text_file(path), doc);
    return true;
  } catch (const Error& e) {
    fail(std::string("failed to parse ") + what + ": " + e.what());
    return false;
  }
}

// Bytes as megabytes with one decimal.
std::string mib(uint64_t bytes) { return format_fixed(bytes / 1048576.0, 1); }

// "done / total MB", in KB when the total is below 1 MiB (a small build
// would otherwise read "0.0 / 0.0 MB").
std::string amount(uint64_t done, uint64_t total) {
  if (total >= 1048576) return mib(done) + " / " + mib(total) + " MB";
  return format_fixed(done / 1024.0, 1) + " / " + format_fixed(total / 1024.0, 1) + " KB";
}

// The first n characters of a response body decoded as UTF-8.
std::string body_start(const std::string& body, size_t n) { return first_chars(to_valid_utf8(body), n); }

// Python's str() of a JSON value (repr() when nested in a list or dict).
std::string py_str(const rapidjson::Value& v, bool nested) {
  if (v.IsNull()) return "None";
  if (v.IsBool()) return v.GetBool() ? "True" : "False";
  if (v.IsString()) {
    std::string s(v.GetString(), v.GetStringLength());
    return nested ? py_repr(s) : s;
  }
  if (v.IsArray()) {
    std::string s = "[";
    for (auto it = v.Begin(); it != v.End(); ++it) {
      if (it != v.Begin()) s += ", ";
      s += py_str(*it, true);
    }
    return s + "]";
  }
  if (v.IsObject()) {
    std::string s = "{";
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      if (it != v.MemberBegin()) s += ", ";
      s += py_repr(std::string(it->name.GetString(), it->name.GetStringLength())) + ": " +
           py_str(it->value, true);
    }
    return s + "}";
  }
  return to_line_json(v);
}

// The key goes into the URL path as it is, except for characters that would
// end the path or are not allowed in a URL at all.
std::string url_path_segment(const std::string& key) {
  static const char* kAllowed = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0x80 && c > 0x20 && std::strchr(kAllowed, c)) out.push_back(static_cast<char>(c));
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The first directory entry of dir (listing order) accepted by match.
std::string find_dir_entry(const std::string& dir, const std::function<bool(const std::string&)>& match) {
  for (const std::string& name : list_dir(dir))
    if (match(name) && is_dir(path_join(dir, name))) return name;
  return "";
}

// Whether dst is a copy of src as copy_file_with_metadata leaves it: a
// regular file of the same size and modification time.
bool staged_copy_of(const std::string& src, const std::string& dst) {
  struct stat a, b;
  if (::stat(src.c_str(), &a) != 0 || ::lstat(dst.c_str(), &b) != 0) return false;
  return S_ISREG(b.st_mode) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void remove_any(const std::string& path) {
  if (is_dir(path) && !is_symlink(path)) remove_tree(path);
  else if (path_lexists(path)) remove_file(path);
}

// copy_tree(src, dst) that keeps the copies dst already holds of src and
// removes whatever src does not have: publishing a build again copies only
// what changed.
void mirror_tree(const std::string& src, const std::string& dst) {
  if (path_lexists(dst) && (is_symlink(dst) || !is_dir(dst))) remove_file(dst);
  if (!is_dir(dst)) make_dir(dst);
  std::set<std::string> names;
  for (const std::string& name : list_dir(src)) {
    names.insert(name);
    std::string s = path_join(src, name), d = path_join(dst, name);
    // Links are followed: what a link points to is copied.
    if (is_dir(s)) {
      mirror_tree(s, d);
    } else if (!staged_copy_of(s, d)) {
      remove_any(d);
      copy_file_with_metadata(s, d);
    }
  }
  for (const std::string& name : list_dir(dst))
    if (!names.count(name)) remove_any(path_join(dst, name));
  copy_metadata(src, dst);
}

// The staging folder holds the manifest and the version folder, nothing else
// (an earlier run's archive, signature or other folders go).
void stage(const std::string& stage_dir, const std::string& manifest_path,
           const std::string& staged_manifest, const std::string& output_dir,
           const std::string& staged_folder) {
  if (path_lexists(stage_dir) && (is_symlink(stage_dir) || !is_dir(stage_dir))) remove_file(stage_dir);
  make_dirs(stage_dir);
  for (const std::string& name : list_dir(stage_dir))
    if (path_join(stage_dir, name) != staged_folder) remove_any(path_join(stage_dir, name));
  copy_file_with_metadata(manifest_path, staged_manifest);
  mirror_tree(output_dir, staged_folder);
}

// The manifest, its signatures, then the staged folder's files (none when
// staged_folder is "").
std::vector<zip::ZipMember> archive_members(const std::string& stage_dir, const std::string& manifest_name,
                                            const std::string& staged_folder, int signatures) {
  std::vector<zip::ZipMember> members{{manifest_name, path_join(stage_dir, manifest_name)}};
  for (int i = 0; i < signatures; ++i) {
    std::string name = sign::signature_name(manifest_name, i);
    members.push_back({name, path_join(stage_dir, name)});
  }
  if (staged_folder.empty()) return members;
  size_t strip = stage_dir.size() + 1;
  for (const std::string& dir : {staged_folder, path_join(stage_dir, "delta")}) {
    if (!is_dir(dir)) continue;
    walk(dir, [&](const std::string& dirpath, std::vector<std::string>&, std::vector<std::string>& files) {
      for (const std::string& f : files) {
        std::string full = path_join(dirpath, f);
        members.push_back({full.substr(strip), full});
      }
    });
  }
  return members;
}

}  // namespace

std::optional<std::string> read_launcher_app_name(const PublishHost& host) {
  std::string path = path_join(current_dir(), "launcher.py");
  if (!path_exists(path)) {
    fail("launcher.py not found: " + path);
    return std::nullopt;
  }
  LauncherModule mod = host.load_launcher(path);
  if (!mod.loaded) {
    fail("failed to load launcher.py: " + mod.error);
    return std::nullopt;
  }
  if (mod.app_name.empty()) {
    fail("app_name not found in launcher.py");
    return std::nullopt;
  }
  return mod.app_name;
}

namespace {

// Finds the manifest, the output folder and the access key; nothing after
// printing why not.
std::optional<Release> locate_release(const std::string& os_label, const PublishHost& host) {
  const std::string build_dir = path_join(current_dir(), "build");
  if (!is_dir(build_dir)) {
    fail("build/ directory not found, nothing to publish (run 'tesmor-cmd build' first)");
    return std::nullopt;
  }
  std::optional<std::string> launcher_name = read_launcher_app_name(host);
  if (!launcher_name) return std::nullopt;

  // The manifest: the first name in listing order with the app's and OS's prefix.
  Release r;
  const std::string prefix = "manifest--" + *launcher_name + "-" + os_label + "-";
  for (const std::string& name : list_dir(build_dir))
    if (starts_with(name, prefix) && ends_with(name, ".json")) {
      r.manifest_name = name;
      break;
    }
  if (r.manifest_name.empty()) {
    fail("manifest not found in build/ for app_name=" + *launcher_name + ", os=" + os_label);
    return std::nullopt;
  }
  say("manifest: " + r.manifest_name);
  r.manifest_path = path_join(build_dir, r.manifest_name);

  rapidjson::Document manifest;
  if (!parse_json_file(r.manifest_path, "manifest", manifest)) return std::nullopt;
  r.app = string_member(manifest, "app_name");
  r.version = string_member(manifest, "version");
  r.os = string_member(manifest, "os");
  r.arch = string_member(manifest, "arch");
  if (r.app.empty() || r.version.empty() || r.os.empty() || r.arch.empty()) {
    fail("manifest missing required fields (app_name/version/os/arch)");
    return std::nullopt;
  }
  say("manifest info: app_name=" + r.app + ", version=" + r.version + ", os=" + r.os + ", arch=" + r.arch);

  // The output folder: an exact (case-insensitive) name match first, then the
  // first folder of this app and version for any OS.
  const std::string exact =
      to_lower_ascii(release::version_folder_name(r.app, r.version, platform::display_label(os_label)));
  r.folder = find_dir_entry(build_dir, [&](const std::string& n) { return to_lower_ascii(n) == exact; });
  if (r.folder.empty()) {
    const std::string folder_prefix = release::version_folder_prefix(r.app, r.version);
    r.folder = find_dir_entry(build_dir, [&](const std::string& n) { return starts_with(n, folder_prefix); });
  }
  if (r.folder.empty()) {
    fail("output folder not found for " + r.app + "-" + r.version + "-" + os_label);
    return std::nullopt;
  }
  r.output_dir = path_join(build_dir, r.folder);
  say("output folder: " + r.output_dir);

  const std::string build_json = path_join(r.output_dir, "build.json");
  if (!path_exists(build_json)) {
    fail("build.json not found in output folder");
    return std::nullopt;
  }
  rapidjson::Document info;
  if (!parse_json_file(build_json, "build.json", info)) return std::nullopt;
  r.key = string_member(info, "COMMUNITY_KEY");
  if (r.key.empty()) {
    fail("COMMUNITY_KEY not found in build.json");
    return std::nullopt;
  }
  return r;
}

enum class Permission { kUpload, kSkip, kFailed };

// The permission check: whether the server wants this release.
// What a publisher run sends besides the release.
struct Credentials {
  std::string token;         // the upload token
  bool allow_downgrade = false;
  bool replace = false;      // replace the published files of this version
  bool rollback = false;     // re-signing a published version
  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"Authorization", "Bearer " + token}};
  }
  // text with the token and the key (as given and as it goes into URLs)
  // redacted.
  std::string shown(const std::string& text, const std::string& key) const {
    return redact_in(redact_in(redact_in(text, token), key), url_path_segment(key));
  }
};

// A refused token ends the run with one line that says what to do.
bool token_refused(long status, const std::string& body) {
  if (status != 401 && status != 403) return false;
  std::string detail;
  rapidjson::Document d;
  try {
    parse_json(to_valid_utf8(body), d);
    detail = string_member(d, "detail");
  } catch (const Error&) {
  }
  fail("upload token refused by the server (HTTP " + std::to_string(status) + ")" +
      (detail.empty() ? "" : ": " + first_chars(detail, 300)));
  return true;
}

// scheme://host[:port] of url (the whole of it when it has no path).
std::string url_origin(const std::string& url) {
  const size_t host = url.find("://");
  const size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

Permission ask_permission(http::HttpClient& client, const std::string& url, const Release& r, const std::string& code,
                          const Credentials& cred) {
  say("checking upload permission: POST " + cred.shown(url, r.key));
  try {
    rapidjson::Document body(rapidjson::kObjectType);
    auto& a = body.GetAllocator();
    for (auto [k, v] : {std::pair<const char*, const std::string*>{"app_name", &r.app},
                        {"version", &r.version}, {"os", &r.os}, {"arch", &r.arch}, {"code", &code}})
      body.AddMember(rapidjson::StringRef(k),
                     rapidjson::Value(v->c_str(), static_cast<rapidjson::SizeType>(v->size()), a), a);
    if (cred.allow_downgrade) body.AddMember("allow_downgrade", true, a);
    if (cred.replace) body.AddMember("replace", true, a);
    if (cred.rollback) body.AddMember("rollback", true, a);
    // Lets the server tell this release's files from those it has of this
    // version: the SHA-256 of the manifest's "files" in one-line JSON.
    if (!cred.rollback) {
      rapidjson::Document manifest;
      parse_json(read_text_file(r.manifest_path), manifest);
      if (const rapidjson::Value* files = object_member(manifest, "files")) {
        const std::string files_hash = sha256_hex(to_line_json(*files));
        body.AddMember("files_sha256", rapidjson::Value(files_hash.c_str(), a), a);
      }
    }
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = cred.headers();
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = to_line_json(body);
    req.connect_timeout = 30;
    req.read_timeout = 30;
    http::Response resp = client.perform(req);
    if (token_refused(resp.status, resp.body)) return Permission::kFailed;
    if (resp.status != 200) {
      fail(resp.status == 409 ? refusal_text(resp.status, resp.body)
                              : "server check failed, " + refusal_text(resp.status, resp.body));
      return Permission::kFailed;
    }
    rapidjson::Document answer;
    try {
      parse_json(to_valid_utf8(resp.body), answer);
    } catch (const Error&) {
      fail("server returned non-JSON response: " + body_start(resp.body, 500));
      return Permission::kFailed;
    }
    if (!answer.IsObject()) {  // no "msg" to read
      fail("unexpected server response: " + py_str(answer, false));
      return Permission::kFailed;
    }
    auto msg = answer.FindMember("msg");
    say("server msg=" + (msg == answer.MemberEnd() ? std::string("None") : py_str(msg->value, false)));
    if (msg == answer.MemberEnd() || !msg->value.IsBool()) {  // only the JSON booleans count
      fail("unexpected server response: " + py_str(answer, false));
      return Permission::kFailed;
    }
    if (msg->value.GetBool()) return Permission::kUpload;
    say("already published: " + r.app + " " + r.version + " for " + r.os + "/" + r.arch +
        " is on the server; nothing uploaded");
    return Permission::kSkip;
  } catch (const http::HttpError& e) {
    fail("server check error: " + cred.shown(e.what(), r.key));
    if (e.kind() == http::ErrorKind::kUrl && e.reason().find("Connection refused") != std::string::npos)
      fail("nothing listens at " + cred.shown(url_origin(url), r.key) +
           ": start the update server there ('tesmor-cmd serve'), or publish to another one with --server URL, "
           "TESMOR_SERVER_URL or builder.toml's server_url");
    return Permission::kFailed;
  }
}

bool upload(http::HttpClient& client, const std::string& url, const std::string& archive,
            const std::string& file_name, const std::string& code, const Credentials& cred, const std::string& key) {
  say("uploading zip to " + cred.shown(url, key));
  try {
    File::open_read(archive);  // a file-system failure is told apart from a request error
  } catch (const Error& e) {
    fail(std::string("failed to read zip: ") + e.what());
    return false;
  }
  try {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = cred.headers();
    if (!code.empty()) req.form.push_back({"code", code, "", "", ""});
    if (cred.allow_downgrade) req.form.push_back({"allow_downgrade", "true", "", "", ""});
    if (cred.replace) req.form.push_back({"replace", "true", "", "", ""});
    req.form.push_back({"file", "", archive, file_name, "application/zip"});
    req.connect_timeout = 600;
    req.read_timeout = 600;
    bool finished = false;  // curl keeps reporting while the answer is awaited
    req.upload_progress = [&finished](uint64_t sent, uint64_t total) {
      if (finished) return;
      finished = sent == total;
      print_progress("[publisher] uploading: " + amount(sent, total) + " (" +
                         std::to_string(sent * 100 / total) + "%)",
                     finished);
    };
    http::Response resp = client.perform(req);
    if (token_refused(resp.status, resp.body)) return false;
    if (resp.status == 200 || resp.status == 201) {
      say("upload success");
      return true;
    }
    fail(resp.status == 409 ? refusal_text(resp.status, resp.body)
                            : "upload failed, " + refusal_text(resp.status, resp.body));
    return false;
  } catch (const http::HttpError& e) {
    fail("upload error: " + cred.shown(e.what(), key));
    return false;
  }
}

// The upload token, or "" after printing how to provide one.
std::string load_upload_token() {
  const char* env = std::getenv("TESMOR_UPLOAD_TOKEN");
  if (env && *env) return std::string(strip(env));
  const std::string path = path_join(config_dir(), "upload_token");
  std::string token;
  if (path_exists(path)) {
    try {
      token = std::string(strip(read_secret_file(path)));
    } catch (const Error& e) {
      fail(std::string("cannot use the upload token: ") + e.what());
      return "";
    }
  }
  if (token.empty())
    fail("no upload token: set TESMOR_UPLOAD_TOKEN or write the token to " + path +
        " (mode 0600); the server's owner makes one with 'tesmor-cmd token add KEY'");
  return token;
}

// The workspace's signer; nothing after printing why its releases may not go.
std::optional<sign::Signer> load_signing() {
  try {
    sign::Signer s = sign::load_signer(current_dir());
    for (const std::string& line : s.skipped) say(line);
    return s;
  } catch (const Error& e) {
    fail(e.what());
    return std::nullopt;
  }
}

// What the area serves at url; nothing after printing why it cannot be read.
std::optional<sign::ServedManifest> read_served(http::HttpClient& client, const std::string& url,
                                                const sign::Signer& signer, const Credentials& cred,
                                                const std::string& key) {
  try {
    return sign::read_served_manifest(client, url, signer.trusted);
  } catch (const std::exception& e) {
    fail("cannot read " + cred.shown(url, key) + ": " + cred.shown(e.what(), key));
    return std::nullopt;
  }
}

// The claims to sign: the sequence number above the one the area serves
// (when a trusted key signed it), else from the clock. Nothing after
// printing why not.
std::optional<sign::ReleaseClaims> claims_for(http::HttpClient& client, const std::string& served_manifest_url,
                                              const Release& target, const sign::Signer& signer,
                                              const PublishOptions& options, const Credentials& cred,
                                              const std::string& key) {
  if (options.expires_days < 1 || options.expires_days > sign::kMaxExpiryDays) {
    fail("--expires must be 1 to " + std::to_string(sign::kMaxExpiryDays) + " days");
    return std::nullopt;
  }
  std::optional<sign::ServedManifest> published = read_served(client, served_manifest_url, signer, cred, key);
  std::optional<uint64_t> published_seq;
  if (published && published->claims) published_seq = published->claims->sequence;
  else if (!published || published->found)
    say(std::string(published ? "the published release has no signature by a key of signing.pub"
                              : "the published release could not be read") +
        "; the sequence number comes from the clock");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  sign::ReleaseClaims c;
  c.app = target.app, c.version = target.version, c.os = target.os, c.arch = target.arch;
  c.timestamp = now;
  try {
    c.sequence = sign::next_sequence(published_seq, now);
  } catch (const Error& e) {
    fail(std::string("cannot sign the release: ") + e.what());
    return std::nullopt;
  }
  c.area = sign::area_id(key);
  c.expires = now + int64_t{options.expires_days} * 86400;
  c.revoked = signer.revoked;
  return c;
}

// Writes one signature file per key beside the staged manifest; returns how
// many.
int sign_staged(const std::string& staged_manifest, const std::string& manifest_name, const sign::Signer& signer,
                const sign::ReleaseClaims& claims) {
  std::vector<std::string> signatures = signer.sign(read_file(staged_manifest), claims);
  for (size_t i = 0; i < signatures.size(); ++i)
    write_file(path_join(dir_name(staged_manifest), sign::signature_name(manifest_name, static_cast<int>(i))),
               signatures[i]);
  std::vector<std::string> ids = signer.key_ids();
  say("signed " + manifest_name + " with key" + (ids.size() > 1 ? "s " : " ") + join(ids, ", ") + " (sequence " +
      std::to_string(claims.sequence.value_or(0)) + ", expires " + sign::utc_text(claims.expires.value_or(0)) +
      (claims.revoked.empty() ? "" : ", revoking " + join(claims.revoked, ", ")) + ")");
  return static_cast<int>(signatures.size());
}

// The manifest of an earlier version to re-sign: from build/ when its
// output folder is still there, else from the server, where a signature by
// a trusted key must vouch for it. "" after printing why not.
std::string rollback_manifest(http::HttpClient& client, const std::string& served_area, const Release& r,
                              const std::string& version, const sign::Signer& signer, const Credentials& cred) {
  const std::string folder = release::version_folder_name(r.app, version, platform::display_label(r.os));
  const std::string local = path_join(path_join(path_join(current_dir(), "build"), folder), r.manifest_name);
  std::string bytes;
  if (is_file(local)) {
    bytes = read_file(local);
    say("manifest of " + version + ": " + local);
  } else {
    const std::string url = served_area + url_path_segment(folder) + "/" + r.manifest_name;
    std::optional<sign::ServedManifest> served = read_served(client, url, signer, cred, r.key);
    if (!served) return "";
    if (!served->found) {
      fail("version " + version + " is not on the server (no " + folder + "/" + r.manifest_name + ")");
      return "";
    }
    const std::optional<sign::ReleaseClaims>& c = served->claims;
    if (!c || c->app != r.app || c->version != version || c->os != r.os || c->arch != r.arch) {
      fail("the server's manifest of " + version + " carries no signature of that release by a key of " +
          sign::kPublicKeyFile + "; it is not re-signed (keep its build in build/ to roll back to it)");
      return "";
    }
    bytes = std::move(served->bytes);
    say("manifest of " + version + ": from the server, signature verified");
  }
  rapidjson::Document doc;
  try {
    parse_json(to_valid_utf8(bytes), doc);
  } catch (const Error& e) {
    fail("failed to parse manifest: " + std::string(e.what()));
    return "";
  }
  if (string_member(doc, "app_name") != r.app || string_member(doc, "version") != version ||
      string_member(doc, "os") != r.os || string_member(doc, "arch") != r.arch) {
    fail("the manifest of " + version + " is not for " + r.app + " " + version + " " + r.os + "/" + r.arch);
    return "";
  }
  return bytes;
}

// The reference update server: asks with a POST whether it wants the
// release, then posts the staged folder packed into one archive.
class ServerTarget : public Target {
 public:
  ServerTarget(http::HttpClient& client, const PublishHost& host, std::string server_url, Credentials& cred)
      : client_(client), host_(host), server_url_(std::move(server_url)), cred_(cred) {}

  bool ready() override {
    cred_.token = load_upload_token();
    return !cred_.token.empty();
  }

  std::optional<std::string> served_area(const Release& r) override {
    // The same rule the build follows for the address it gives the
    // application, so releases go where the application looks for them.
    std::optional<toml::table> build_table = release::load_build_table();
    ServerAddress server = choose_server_url(
        server_url_, build_table ? release::server_url_setting(*build_table) : std::nullopt, host_.base_url());
    say("server: " + server.url + " (from " + server.source + ")");
    const std::string base = std::string(rstrip_char(server.url, '/'));
    area_ = base + "/auth/" + url_path_segment(r.key) + "/";
    return base + "/" + url_path_segment(r.key) + "/media/update/";
  }

  Answer check(const Release& r, const std::string& code, const std::vector<sign::PublicKey>&) override {
    switch (ask_permission(client_, area_, r, code, cred_)) {
      case Permission::kFailed: return Answer::kFailed;
      case Permission::kSkip: return Answer::kSkip;
      case Permission::kUpload: break;
    }
    return Answer::kGo;
  }

  bool send(const Release& r, const Staged& staged, const std::string& code) override {
    const std::string archive = path_join(staged.dir, r.folder + ".zip");
    say("packaging " + archive);
    std::vector<zip::ZipMember> members =
        archive_members(staged.dir, r.manifest_name, staged.folder, staged.signatures);
    zip::ZipOptions zip_options;
    const auto started = std::chrono::steady_clock::now();
    // Progress by bytes: one large file is most of a build's size.
    size_t members_done = 0;
    auto packing_line = [&](uint64_t bytes, uint64_t total, bool final) {
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      print_progress("[publisher] packing: " + amount(bytes, total) + " (" +
                         std::to_string(total ? bytes * 100 / total : 100) + "%), " + std::to_string(members_done) +
                         "/" + std::to_string(members.size()) + " files, " +
                         format_fixed(s > 0 ? bytes / 1048576.0 / s : 0, 1) + " MB/s",
                     final);
    };
    zip_options.progress = [&](size_t done, uint64_t) { members_done = done; };
    zip_options.bytes_progress = [&](uint64_t bytes, uint64_t total) {
      packing_line(std::min(bytes, total), total, members_done == members.size());
    };
    zip::write_zip(archive, members, zip_options);
    say("zip created: " + archive);
    for (size_t i = 0; i < members.size() && static_cast<int>(i) <= staged.signatures; ++i)
      ::remove(members[i].path.c_str());
    if (!staged.folder.empty()) remove_tree_noexcept(staged.folder);
    remove_tree_noexcept(path_join(staged.dir, "delta"));
    return upload(client_, area_ + "upload/", archive, r.folder + ".zip", code, cred_, r.key);
  }

 private:
  http::HttpClient& client_;
  const PublishHost& host_;
  std::string server_url_, area_;
  Credentials& cred_;
};

}  // namespace

bool publish(const std::string& os_label, const std::string& code, const PublishHost& host,
             const PublishOptions& options) {
  http::Client client;
  return publish(os_label, code, host, options, client);
}

bool publish(const std::string& os_label, const std::string& code, const PublishHost& host,
             const PublishOptions& options, http::HttpClient& client) {
  std::optional<Release> r = locate_release(os_label, host);
  if (!r) return false;
  Credentials cred;
  cred.allow_downgrade = options.allow_downgrade || !options.rollback_to.empty();
  cred.rollback = !options.rollback_to.empty();
  cred.replace = options.replace;
  std::unique_ptr<Target> target;
  std::string to = options.to;
  if (to.empty() && options.server_url.empty()) {
    try {
      std::optional<toml::table> table = release::load_build_table();
      if (table) to = release::publish_to_setting(*table).value_or("");
    } catch (const Error& e) {
      fail(e.what());
      return false;
    }
  }
  if (!to.empty()) {
    try {
      target = make_s3_target(to, cred.allow_downgrade, options.replace, options.connections);
    } catch (const Error& e) {
      fail(e.what());
      return false;
    }
  } else {
    target = std::make_unique<ServerTarget>(client, host, options.server_url, cred);
  }
  if (!target->ready()) return false;
  // Whatever is printed from here on (server answers included, which a
  // proxy may fill with the request's headers) shows neither secret.
  ScopedRedaction hidden({cred.token, r->key, url_path_segment(r->key)});
  std::optional<sign::Signer> signer = load_signing();
  if (!signer) return false;
  if (cred.rollback && !signer->enabled()) {
    fail("--rollback-to needs a signing key: installations take an older version only when it is signed "
        "as a new release");
    return false;
  }
  std::optional<std::string> served_area = target->served_area(*r);
  if (!served_area) return false;
  http::HttpClient& reader = target->reader() ? *target->reader() : client;

  std::string rollback_bytes;
  Release wanted = *r;
  if (cred.rollback) {
    rollback_bytes = rollback_manifest(reader, *served_area, *r, options.rollback_to, *signer, cred);
    if (rollback_bytes.empty()) return false;
    wanted.version = options.rollback_to;
    wanted.rollback = true;
    wanted.folder = release::version_folder_name(r->app, wanted.version, platform::display_label(r->os));
    say("rolling back to " + wanted.version + ": its files stay as published, the manifest is signed anew");
  }
  switch (target->check(wanted, code, signer->enabled() ? signer->trusted : std::vector<sign::PublicKey>{})) {
    case Target::Answer::kFailed: return false;
    case Target::Answer::kSkip: return true;
    case Target::Answer::kGo: break;
  }
  std::optional<sign::ReleaseClaims> claims;
  if (signer->enabled()) {
    claims = claims_for(reader, *served_area + r->manifest_name, wanted, *signer, options, cred, r->key);
    if (!claims) return false;
  }

  Staged staged;
  staged.dir = path_join(current_dir(), "publish");
  const std::string staged_manifest = path_join(staged.dir, r->manifest_name);
  if (cred.rollback) {
    if (path_exists(staged.dir)) remove_tree(staged.dir);
    make_dirs(staged.dir);
    write_file(staged_manifest, rollback_bytes);
  } else {
    staged.folder = path_join(staged.dir, r->folder);
    stage(staged.dir, r->manifest_path, staged_manifest, r->output_dir, staged.folder);
    target->begin(wanted, staged);
    try {
      PatchStep step;
      step.stage_dir = staged.dir;
      step.manifest_name = r->manifest_name;
      step.folder = r->folder;
      step.area_url = *served_area;
      step.releases = patch_releases_setting();
      step.compress_level = compress_level_setting();
      step.cache_limit_bytes = release_cache_limit_setting();
      step.on_object = [&target](const std::string& object) { target->object_ready(object); };
      make_patches(step, reader);
    } catch (const Error& e) {
      // The release goes out as before, only without its patches.
      say(std::string("no patches or compressed files for this release: ") + cred.shown(e.what(), r->key));
      remove_tree_noexcept(path_join(staged.dir, "delta"));
    }
  }
  // The signatures cover the exact bytes that go up.
  if (claims) staged.signatures = sign_staged(staged_manifest, r->manifest_name, *signer, *claims);
  staged.trusted = signer->trusted;
  return target->send(wanted, staged, code);
}

}  // namespace tesmor::publish
