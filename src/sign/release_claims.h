// What a release signature's trusted comment states about the release, and
// the rules an installation applies to it before it moves to the release.
//
// The comment is one line of tab-separated "name:value" fields, which
// `minisign -V` prints as it is:
//   timestamp:<unix time>  app:<app>  version:<v>  os:<os>  arch:<arch>
//   seq:<n>  area:<area id>  expires:<unix time>  [revoke:<key id>,<key id>...]
// - seq grows with every release of one app, os and arch (a deliberate
//   rollback is a new release with a higher seq), so an installation can
//   tell an older release served again from a new one;
// - area is area_id() of the access key the release was published to, so a
//   release copied into another area is not taken there;
// - expires bounds how long a frozen server can keep serving a release;
// - revoke names signing keys no installation may trust any more.
// Fields are matched by name; unknown ones are ignored, so builds that read
// only app, version, os and arch still verify these comments.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sign/minisign.h"

namespace tesmor::sign {

// Sequence numbers stay below 2^53 (exact in any JSON reader).
constexpr uint64_t kMaxSequence = uint64_t{1} << 53;
// Key ids one release may revoke (keeps the comment well under minisign's
// 1024-byte limit).
constexpr size_t kMaxRevocations = 16;
// Signatures one release may carry: the manifest name + ".minisig" for the
// first key, + ".minisig.2" ... for the others.
constexpr int kMaxSignatures = 4;
constexpr int kDefaultExpiryDays = 90;
constexpr int kMaxExpiryDays = 3650;

// The name of signature number index (0-based) of a manifest.
std::string signature_name(const std::string& manifest_name, int index);

struct ReleaseClaims {
  std::string app, version, os, arch;
  int64_t timestamp = 0;
  std::optional<uint64_t> sequence;
  std::string area;
  std::optional<int64_t> expires;
  std::vector<std::string> revoked;  // key ids as KeyId text
  // A field that is there but does not read as what it should ("" when none).
  std::string malformed;
};

// The comment for claims. Throws Error for claims that could not be read
// back (a tab or line break in a field, too many revocations).
std::string release_comment(const ReleaseClaims& claims);
// Reads a comment; never throws (see ReleaseClaims::malformed).
ReleaseClaims parse_release_comment(const std::string& comment);

// The area as the comment names it: the first 16 hex digits of the SHA-256
// of the access key, so that neither the comment nor a log line shows the
// key.
std::string area_id(const std::string& access_key);

// The sequence number of the next release: above the published one, and at
// least the time (Unix seconds), so a publisher that cannot see what is
// published (a fresh CI runner) still goes up. Throws Error when the
// published one is at the limit.
uint64_t next_sequence(std::optional<uint64_t> published, int64_t now);

// What an installation expects of a release it may move to.
struct ClaimsExpected {
  std::string app, version, os, arch;
  // The installation's area id; nothing when it has no access key (it then
  // reads the one default area).
  std::optional<std::string> area;
  uint64_t min_sequence = 0;  // the highest sequence it has accepted
  int64_t now = 0;            // Unix seconds
};

// "" when the claims allow the move; otherwise why not (one short phrase).
// A comment without a sequence or expiry (written before they existed) is
// refused: every release published for this build carries both, so such a
// comment can only be an older release served again.
std::string claims_refusal(const ReleaseClaims& claims, const ClaimsExpected& expected);

// A Unix time as "2026-03-13 12:00 UTC".
std::string utc_text(int64_t unix_time);

// A key id as text must look like one (16 hex digits); returns it upper-case,
// or "" when it does not.
std::string normal_key_id(const std::string& text);

}  // namespace tesmor::sign
