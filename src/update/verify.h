// The release signature check of the update client: an installation whose
// build.json names signing keys acts only on a remote manifest that carries,
// beside it, a signature by one of them (not revoked) over the exact bytes
// received, whose trusted comment names this application, the manifest's
// version and this platform, and which passes the replay rules of
// sign/release_claims.h (sequence, area, expiry).
//
// A release may carry several signatures (one per signing key, during a key
// rotation): <manifest>.minisig, then <manifest>.minisig.2 and on; the first
// one that verifies counts, and the next is fetched only when the one before
// did not verify.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sign/release_claims.h"

namespace tesmor::update {

// Fetches a signature file's text; throws on failure.
using SignatureFetch = std::function<std::string(const std::string& url)>;

struct Verdict {
  std::string refusal;          // "" when the manifest may be used; otherwise why not
  sign::ReleaseClaims claims;   // what the verified comment says
  std::string key_id;           // the key that signed
};

// revoked: key ids the installation no longer trusts.
Verdict verify_release(const std::vector<std::string>& public_keys, const std::vector<std::string>& revoked,
                       const std::string& manifest_url, std::string_view manifest_bytes,
                       const sign::ClaimsExpected& expected, const SignatureFetch& fetch);

}  // namespace tesmor::update
