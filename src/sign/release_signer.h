// The publishing side of release signatures: the keys a workspace signs
// with, and what an update area serves (a manifest with the claims of its
// signature).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "sign/release_claims.h"
#include "sign/release_keys.h"

namespace tesmor::sign {

struct Signer {
  std::vector<LoadedKey> keys;       // oldest first; none: releases go unsigned
  std::vector<PublicKey> trusted;    // signing.pub, and the keys' own halves
  std::vector<std::string> revoked;  // signing.revoked
  std::vector<std::string> skipped;  // key files left out (revoked), as lines to show

  bool enabled() const { return !keys.empty(); }
  // One signature file per key, in key order (signature_name 0, 1, ...).
  std::vector<std::string> sign(std::string_view manifest, const ReleaseClaims& claims) const;
  // The key ids, in key order.
  std::vector<std::string> key_ids() const;
};

// The signer of the workspace: every key of secret_key_paths() not revoked
// in signing.revoked. Throws Error saying why its applications could not
// verify what it signs: no key while the workspace has signing.pub, a key
// that is not in signing.pub, more keys than a release may carry, or a key
// file that is unusable.
Signer load_signer(const std::string& workspace);

struct ServedManifest {
  bool found = false;  // the URL serves a manifest
  std::string bytes;
  std::optional<ReleaseClaims> claims;  // of its first signature by a trusted key
};
// Reads a manifest at url and then its signature files until one verifies
// with trusted. Throws Error when the server answers other than 200 or 404,
// or not at all.
ServedManifest read_served_manifest(http::HttpClient& client, const std::string& url,
                                    const std::vector<PublicKey>& trusted);

}  // namespace tesmor::sign
