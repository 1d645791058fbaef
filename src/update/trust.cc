/*
 * Keeps the installation's trust file as a JSON object holding a sequence number and a list of
 * revoked key ids, plus a separate pending file holding one decimal sequence. read_trust turns a
 * missing file into the empty state, and a damaged one into whatever parts still parse while
 * flagging it. write_trust always replaces the whole file atomically. remember_revoked and
 * commit_pending_sequence read, change and rewrite the file through these two. A noted number
 * reaches the trust file only when commit_pending_sequence runs after note_pending_sequence.
 */
#include "update/trust.h"

#include <rapidjson/document.h>

#include <algorithm>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "sign/release_claims.h"
#include "update/journal.h"

namespace tesmor::update {

namespace {

// A bigger file is not parsed; it reads as damaged and gives the empty state.
constexpr size_t kMaxTrustBytes = 64 * 1024;
// Revoked ids past 256 are dropped without notice, both when reading and when adding.
constexpr size_t kMaxRemembered = 256;

std::string trust_path(const std::string& app_dir) { return app_dir + "/" + kTrustFile; }
std::string pending_sequence_path(const std::string& app_dir) { return pending_dir(app_dir) + "/sequence"; }

}  // namespace

TrustState read_trust(const std::string& app_dir, bool* damaged) {
  TrustState s;
  if (damaged) *damaged = false;
  const std::string path = trust_path(app_dir);
  if (!path_lexists(path)) return s;
  rapidjson::Document doc;
  try {
    std::string text = read_file(path);
    if (text.size() > kMaxTrustBytes) throw Error("too large");
    parse_json(text, doc);
  } catch (const std::exception&) {
    if (damaged) *damaged = true;
    return s;
  }
  if (!doc.IsObject()) {
    if (damaged) *damaged = true;
    return s;
  }
  auto seq = doc.FindMember("sequence");
  // An absent sequence leaves 0 and is not damage. A negative, fractional or above-kMaxSequence
  // value also leaves 0, but marks the file damaged.
  if (seq != doc.MemberEnd() && seq->value.IsUint64() && seq->value.GetUint64() <= sign::kMaxSequence)
    s.sequence = seq->value.GetUint64();
  else if (seq != doc.MemberEnd() && damaged)
    *damaged = true;
  auto rev = doc.FindMember("revoked");
  if (rev != doc.MemberEnd() && rev->value.IsArray()) {
    for (auto& v : rev->value.GetArray()) {
      // An entry that is not a string, or that normal_key_id returns empty for, is skipped and
      // marks damage. The test's ["0123456789ABCDEF", 5] keeps the first id.
      std::string id = v.IsString() ? sign::normal_key_id(v.GetString()) : "";
      if (id.empty()) {
        if (damaged) *damaged = true;
        continue;
      }
      if (s.revoked.size() < kMaxRemembered) s.revoked.push_back(id);
    }
  }
  return s;
}

void write_trust(const std::string& app_dir, const TrustState& state) {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& a = doc.GetAllocator();
  doc.AddMember("sequence", rapidjson::Value(state.sequence), a);
  rapidjson::Value list(rapidjson::kArrayType);
  for (const std::string& id : state.revoked) list.PushBack(rapidjson::Value(id.c_str(), a), a);
  doc.AddMember("revoked", list, a);
  write_file_atomic(trust_path(app_dir), to_pretty_json(doc), 0644);
}

bool remember_revoked(const std::string& app_dir, const std::vector<std::string>& key_ids) {
  TrustState s = read_trust(app_dir);
  bool added = false;
  for (const std::string& id : key_ids)
    if (std::find(s.revoked.begin(), s.revoked.end(), id) == s.revoked.end() && s.revoked.size() < kMaxRemembered) {
      s.revoked.push_back(id);
      added = true;
    }
  if (added) write_trust(app_dir, s);
  return added;
}

void note_pending_sequence(const std::string& app_dir, uint64_t sequence) {
  make_dirs(pending_dir(app_dir));
  write_file_atomic(pending_sequence_path(app_dir), std::to_string(sequence));
}

void commit_pending_sequence(const std::string& app_dir) {
  try {
    const std::string path = pending_sequence_path(app_dir);
    if (!path_lexists(path)) return;
    std::string text(strip(read_file(path)));
    // Only one to sixteen decimal digits are accepted, which keeps stoull in range; anything else
    // leaves the trust file untouched.
    if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789") != std::string::npos) return;
    uint64_t seq = std::stoull(text);
    TrustState s = read_trust(app_dir);
    // Never lowers the number: with 50 committed, a noted 40 changes nothing.
    if (seq > s.sequence && seq <= sign::kMaxSequence) {
      s.sequence = seq;
      write_trust(app_dir, s);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tesmor::update
