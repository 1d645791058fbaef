/*
 * Builds and reads the tab-separated trusted comment of a release signature, and decides whether
 * an installation may move to the release. release_comment writes the fields in a fixed order and
 * refuses values that would not read back. parse_release_comment reads the fields by name without
 * throwing and keeps the first bad one in malformed. claims_refusal then checks the parsed claims
 * against what the installation expects.
 */
#include "sign/release_claims.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/error.h"
#include "core/sha256.h"
#include "core/text.h"

namespace tesmor::sign {

namespace {

// A decimal number without sign or leading junk, at most max.
std::optional<uint64_t> read_number(const std::string& text, uint64_t max) {
  // Allowing at most 19 digits keeps stoull below 2^64 (19 nines is about 1e19, 2^64 about
  // 1.8e19), so it cannot throw; the digit check also refuses "-5", "+5" and " 5".
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  uint64_t v = std::stoull(text);
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::string utc_text(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!gmtime_r(&tt, &tm)) return std::to_string(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

namespace {

constexpr uint64_t kMaxTime = uint64_t{1} << 40;  // far beyond any real date

}  // namespace

std::string signature_name(const std::string& manifest_name, int index) {
  std::string name = manifest_name + ".minisig";
  // Index 0 gives "m.minisig" and index 1 gives "m.minisig.2": the number shown is one above the
  // index.
  return index == 0 ? name : name + "." + std::to_string(index + 1);
}

std::string release_comment(const ReleaseClaims& c) {
  for (const std::string* v : {&c.app, &c.version, &c.os, &c.arch, &c.area})
    if (v->find_first_of("\t\r\n") != std::string::npos) throw Error("a release field holds a tab or line break");
  if (c.revoked.size() > kMaxRevocations)
    throw Error("at most " + std::to_string(kMaxRevocations) + " keys can be revoked");
  std::string out = "timestamp:" + std::to_string(c.timestamp) + "\tapp:" + c.app + "\tversion:" + c.version +
                    "\tos:" + c.os + "\tarch:" + c.arch;
  if (c.sequence) out += "\tseq:" + std::to_string(*c.sequence);
  if (!c.area.empty()) out += "\tarea:" + c.area;
  if (c.expires) out += "\texpires:" + std::to_string(*c.expires);
  if (!c.revoked.empty()) {
    std::vector<std::string> ids;
    for (const std::string& id : c.revoked) {
      std::string n = normal_key_id(id);
      if (n.empty()) throw Error("not a key id: " + id);
      ids.push_back(n);
    }
    out += "\trevoke:" + join(ids, ",");
  }
  return out;
}

ReleaseClaims parse_release_comment(const std::string& comment) {
  ReleaseClaims c;
  auto bad = [&c](const std::string& name) {
    if (c.malformed.empty()) c.malformed = name;
  };
  for (const std::string& part : split(comment, '\t')) {
    size_t colon = part.find(':');
    // A part without a colon is skipped; splitting at the first colon lets a value itself hold
    // colons.
    if (colon == std::string::npos) continue;
    std::string name = part.substr(0, colon), value = part.substr(colon + 1);
    // A later field of the same name replaces an earlier one, except revoke ids, which add up; a
    // timestamp that does not read as a number becomes 0 without marking malformed.
    if (name == "app") c.app = value;
    else if (name == "version") c.version = value;
    else if (name == "os") c.os = value;
    else if (name == "arch") c.arch = value;
    else if (name == "area") c.area = value;
    else if (name == "timestamp") c.timestamp = static_cast<int64_t>(read_number(value, kMaxTime).value_or(0));
    else if (name == "seq") {
      c.sequence = read_number(value, kMaxSequence);
      // bad keeps only the first malformed name, so a later valid seq field does not clear an
      // earlier bad one.
      if (!c.sequence) bad("seq");
    } else if (name == "expires") {
      std::optional<uint64_t> t = read_number(value, kMaxTime);
      if (t) c.expires = static_cast<int64_t>(*t);
      else bad("expires");
    } else if (name == "revoke") {
      for (const std::string& id : split(value, ',')) {
        std::string n = normal_key_id(id);
        // An id that is not a key id, or a 17th id, marks the whole field malformed and stops
        // reading it; ids read before it stay in revoked.
        if (n.empty() || c.revoked.size() >= kMaxRevocations) {
          bad("revoke");
          break;
        }
        c.revoked.push_back(n);
      }
    }
  }
  return c;
}

std::string area_id(const std::string& access_key) { return sha256_hex(access_key).substr(0, 16); }

uint64_t next_sequence(std::optional<uint64_t> published, int64_t now) {
  uint64_t next = now > 0 ? static_cast<uint64_t>(now) : 1;
  if (published) {
    // Stopping at kMaxSequence - 1 keeps published + 1 below the limit, and a clock at or before
    // zero counts as 1. For example, published 1765700000 at now 1765600000 gives 1765700001.
    if (*published >= kMaxSequence - 1)
      throw Error("the published release's sequence number is at its limit (" + std::to_string(*published) + ")");
    next = std::max(next, *published + 1);
  }
  return next;
}

std::string normal_key_id(const std::string& text) {
  std::string t(strip(text));
  if (t.size() != 16 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return "";
  for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return t;
}

std::string claims_refusal(const ReleaseClaims& c, const ClaimsExpected& e) {
  struct Field {
    const char* name;
    const std::string& got;
    const std::string& want;
  };
  for (const Field& f : {Field{"app", c.app, e.app}, Field{"version", c.version, e.version},
                         Field{"os", c.os, e.os}, Field{"arch", c.arch, e.arch}}) {
    // The identity fields are checked first, so a signature for another release is reported as
    // such even when its other fields are malformed.
    if (f.got != f.want)
      return std::string("release signature is for another release (") + f.name + ": " +
             (f.got.empty() ? "missing" : f.got) + ", expected " + f.want + ")";
  }
  if (!c.malformed.empty()) return "release signature has a malformed " + c.malformed + " field";
  if (!c.sequence) return "release signature has no sequence number (an old release served again?)";
  // An equal sequence passes, so the installed release can be installed again.
  if (*c.sequence < e.min_sequence)
    return "release is older than the one installed (sequence " + std::to_string(*c.sequence) + " < " +
           std::to_string(e.min_sequence) + "), an old release served again";
  // An installation without an area accepts any area; one with an area refuses a comment without
  // one, which is shown as "none".
  if (e.area && c.area != *e.area)
    return "release was published for another area (" + (c.area.empty() ? std::string("none") : c.area) +
           ", this installation's is " + *e.area + ")";
  if (!c.expires) return "release signature has no expiry time";
  // An expiry equal to now already counts as expired.
  if (*c.expires <= e.now) return "release signature expired on " + utc_text(*c.expires);
  return "";
}

}  // namespace tesmor::sign
