/*
 * Decides whether a downloaded manifest may be used by checking its detached signatures. Keys from
 * build.json are parsed and split into usable and revoked ones. Signature files are then fetched
 * one at a time and checked against the usable keys. The first one that verifies, and whose own
 * claims do not revoke its signer, decides the outcome through claims_refusal. When none does, the
 * refusal carries the first error seen, or a plainer reason when a signature turns out to be made
 * by a revoked key.
 */
#include "update/verify.h"

#include <algorithm>

#include "core/error.h"
#include "sign/minisign.h"

namespace tesmor::update {

Verdict verify_release(const std::vector<std::string>& public_keys, const std::vector<std::string>& revoked,
                       const std::string& manifest_url, std::string_view manifest_bytes,
                       const sign::ClaimsExpected& expected, const SignatureFetch& fetch) {
  auto is_revoked = [&revoked](const std::string& id) {
    return std::find(revoked.begin(), revoked.end(), id) != revoked.end();
  };
  std::vector<sign::PublicKey> keys, revoked_keys;
  // Entries that fail to parse are skipped and counted neither as usable nor as revoked.
  for (const std::string& k : public_keys) {
    try {
      sign::PublicKey pk = sign::parse_public_key(k);
      (is_revoked(pk.id_text()) ? revoked_keys : keys).push_back(pk);
    } catch (const Error&) {
      // A bad entry is skipped; the others still count.
    }
  }
  Verdict v;
  if (keys.empty()) {
    v.refusal = revoked_keys.empty() ? "no usable signing key in build.json"
                                     : "every signing key in build.json has been revoked";
    return v;
  }
  std::string first_error;
  for (int i = 0; i < sign::kMaxSignatures; ++i) {
    const std::string url = manifest_url + sign::signature_name("", i);  // .minisig, .minisig.2, ...
    std::string signature;
    try {
      signature = fetch(url);
    } catch (const std::exception& e) {
      // Only a missing first signature is reported as unavailable. A missing later one ends the
      // search, and the verdict falls through to not valid.
      if (i == 0) {
        v.refusal = std::string("release signature unavailable (") + e.what() + ")";
        return v;
      }
      break;  // no further signatures
    }
    sign::KeyId signer{};
    std::string comment;
    try {
      comment = sign::verify(manifest_bytes, signature, keys, &signer);
    } catch (const Error& e) {
      if (first_error.empty()) first_error = e.what();
      // Said plainly when the signature is good but its key was revoked.
      try {
        sign::verify(manifest_bytes, signature, revoked_keys, &signer);
        sign::PublicKey shown;
        shown.id = signer;
        // This overwrites whatever first_error held, so the revoked-key reason is the one shown.
        first_error = "signed with key " + shown.id_text() + ", which has been revoked";
      } catch (const Error&) {
      }
      continue;
    }
    sign::PublicKey shown;
    shown.id = signer;
    v.key_id = shown.id_text();
    v.claims = sign::parse_release_comment(comment);
    if (std::find(v.claims.revoked.begin(), v.claims.revoked.end(), v.key_id) != v.claims.revoked.end()) {
      if (first_error.empty()) first_error = "signed with key " + v.key_id + ", which the release itself revokes";
      continue;
    }
    // A verified signature ends the search even when its claims are refused, so the key id stays
    // set beside the refusal.
    v.refusal = sign::claims_refusal(v.claims, expected);
    return v;
  }
  v.refusal = "release signature not valid (" + first_error + ")";
  // claims may still hold a skipped signature's text; only the key id is cleared.
  v.key_id.clear();
  return v;
}

}  // namespace tesmor::update
