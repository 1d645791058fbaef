/*
 * Keeps upload tokens for the update server in a JSON store under root, holding each token's id,
 * area, creation time and SHA-256 digest, never the token itself. add_token and revoke_token take
 * an exclusive flock on a sibling ".lock" file. They then load the whole store, change the list
 * and save it back whole. list_tokens and check_token read the store without that lock. The
 * command functions at the end resolve an empty root to the default and print their results,
 * showing access keys only redacted.
 */
#include "server/tokens.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/sha256.h"
#include "server/update_server.h"

namespace tesmor::server {

namespace {

struct Entry {
  TokenInfo info;
  std::string sha256;  // hex SHA-256 of the token text
};

// Each byte becomes two lowercase hex digits, high nibble first: 0xA5 gives "a5", so n bytes give
// 2n characters.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::vector<Entry> load(const std::string& root) {
  std::string path = token_store_path(root);
  std::vector<Entry> out;
  // A store that does not exist is an empty list, so a fresh server simply has no tokens.
  if (!path_exists(path)) return out;
  rapidjson::Document doc;
  try {
    parse_json(read_file(path), doc);
  } catch (const OsError&) {
    throw;
  } catch (const Error& e) {
    throw Error("token store is damaged: " + path + ": " + e.what());
  }
  if (!doc.IsObject() || !doc.HasMember("tokens") || !doc["tokens"].IsArray())
    throw Error("token store is damaged: " + path);
  for (const rapidjson::Value& t : doc["tokens"].GetArray()) {
    Entry e;
    e.info.id = string_member(t, "id");
    e.info.area = string_member(t, "area");
    e.sha256 = string_member(t, "sha256");
    // "created" is optional: when it is absent or not an integer, the entry keeps 0.
    if (t.IsObject() && t.HasMember("created") && t["created"].IsInt64()) e.info.created = t["created"].GetInt64();
    // Each entry needs an id, an area and a 64-character digest (32 bytes in hex). A single bad
    // entry rejects the whole store rather than being dropped.
    if (e.info.id.empty() || e.info.area.empty() || e.sha256.size() != 64)
      throw Error("token store is damaged: " + path);
    out.push_back(std::move(e));
  }
  return out;
}

void save(const std::string& root, const std::vector<Entry>& entries) {
  // The document is rebuilt from the entries in their order, so the file always holds exactly the
  // list passed in.
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& a = doc.GetAllocator();
  rapidjson::Value list(rapidjson::kArrayType);
  for (const Entry& e : entries) {
    rapidjson::Value t(rapidjson::kObjectType);
    t.AddMember("id", rapidjson::Value(e.info.id.c_str(), a), a);
    t.AddMember("area", rapidjson::Value(e.info.area.c_str(), a), a);
    t.AddMember("sha256", rapidjson::Value(e.sha256.c_str(), a), a);
    t.AddMember("created", rapidjson::Value(static_cast<int64_t>(e.info.created)), a);
    list.PushBack(t, a);
  }
  doc.AddMember("tokens", list, a);
  write_secret_file(token_store_path(root), to_pretty_json(doc), false);
}

// Holds an exclusive lock on the store while it is read and rewritten.
class StoreLock {
 public:
  explicit StoreLock(const std::string& root) {
    // The root is created first, so that the lock file can be opened on a server that has never
    // stored anything.
    make_dirs(root);
    std::string path = token_store_path(root) + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw_os_error(path);
    // The call blocks until the lock is exclusive and is retried after a signal. The lock lasts
    // until the destructor closes the descriptor.
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw_os_error(path);
  }
  ~StoreLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

std::string token_store_path(const std::string& root) { return path_join(root, ".tokens.json"); }

std::string add_token(const std::string& root, const std::string& area, TokenInfo* info) {
  // "*" is the every-area token. Any other area is a path segment, so it must pass safe_segment.
  if (area != "*" && !safe_segment(area)) throw Error("not an access key: " + area);
  StoreLock lock(root);
  std::vector<Entry> entries = load(root);
  Entry e;
  e.info.area = area;
  e.info.created = static_cast<int64_t>(std::time(nullptr));
  // The id is 4 random bytes (8 hex characters), drawn again until no stored entry has it, so ids
  // stay unique and revoke matches one entry.
  for (;;) {
    e.info.id = hex(random_bytes(4));
    bool taken = false;
    for (const Entry& other : entries) taken = taken || other.info.id == e.info.id;
    if (!taken) break;
  }
  // "tsm_" plus 64 hex characters from 32 random bytes. Only the digest is saved, so the returned
  // text is the sole copy.
  std::string token = "tsm_" + hex(random_bytes(32));
  e.sha256 = sha256_hex(token);
  entries.push_back(e);
  save(root, entries);
  if (info) *info = e.info;
  return token;
}

std::vector<TokenInfo> list_tokens(const std::string& root) {
  std::vector<TokenInfo> out;
  for (Entry& e : load(root)) out.push_back(std::move(e.info));
  return out;
}

void revoke_token(const std::string& root, const std::string& id) {
  StoreLock lock(root);
  std::vector<Entry> entries = load(root);
  size_t before = entries.size();
  // A missing id throws before save, leaving the store as it was.
  std::erase_if(entries, [&](const Entry& e) { return e.info.id == id; });
  if (entries.size() == before) throw Error("no token with id " + id);
  save(root, entries);
}

TokenCheck check_token(const std::string& root, const std::string& area, const std::string& token) {
  std::vector<Entry> entries = load(root);
  // An empty store is reported apart from a refusal, so the caller can say that no tokens exist
  // yet.
  if (entries.empty()) return TokenCheck::kNoTokens;
  const std::string digest = sha256_hex(token);
  bool allowed = false;
  for (const Entry& e : entries) {
    // Every entry is compared, so the time taken says nothing about which matched.
    bool match = equal_constant_time(digest, e.sha256);
    // A digest match grants access only for a "*" token or one made for exactly this area; a
    // matching token for another area is refused.
    allowed |= match && (e.info.area == "*" || e.info.area == area);
  }
  return allowed ? TokenCheck::kAllowed : TokenCheck::kRefused;
}

}  // namespace tesmor::server

namespace tesmor::server {

namespace {

// An empty root selects default_root.
std::string root_or_default(const std::string& root) { return root.empty() ? default_root() : root; }

// "*" is spelled out, and any other area is an access key shown only through redact_secret.
std::string shown_area(const std::string& area) { return area == "*" ? "* (every area)" : redact_secret(area); }

}  // namespace

std::string token_add_command(const std::string& root, const std::string& area) {
  TokenInfo info;
  std::string token = add_token(root_or_default(root), area, &info);
  print_line("Upload token " + info.id + " for area " + shown_area(area) + ":");
  print_line(token);
  print_line("It is shown only this once. On the publishing machine, put it in " +
             path_join(config_dir(), "upload_token") + " (mode 0600) or in TESMOR_UPLOAD_TOKEN.");
  return token;
}

void token_list_command(const std::string& root) {
  const std::string dir = root_or_default(root);
  std::vector<TokenInfo> tokens = list_tokens(dir);
  print_line("Upload tokens of " + token_store_path(dir) + ":");
  if (tokens.empty()) {
    print_line("No upload tokens (make one with: tesmor-cmd token add KEY)");
    return;
  }
  for (const TokenInfo& t : tokens) {
    char when[32] = "?";
    std::time_t created = static_cast<std::time_t>(t.created);
    std::tm tm{};
    // If the time cannot be converted, the column shows "?"; otherwise it reads year-month-day
    // hour:minute in UTC.
    if (gmtime_r(&created, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
    print_line(t.id + "  " + when + "  " + shown_area(t.area));
  }
}

void token_revoke_command(const std::string& root, const std::string& id) {
  revoke_token(root_or_default(root), id);
  print_line("Revoked upload token " + id);
}

}  // namespace tesmor::server
