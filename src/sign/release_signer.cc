/*
 * Builds the publishing Signer for a workspace and reads back what an update area serves.
 * load_signer drops revoked keys and checks the rest against signing.pub and the signature limit.
 * Signer::sign then writes one signature per kept key over the same comment. read_served_manifest
 * fetches a manifest and its numbered signature files and keeps the claims of the first one that
 * verifies.
 */
#include "sign/release_signer.h"

#include <algorithm>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"

namespace tesmor::sign {

std::vector<std::string> Signer::sign(std::string_view manifest, const ReleaseClaims& claims) const {
  // The comment is built once, before any signing, so invalid claims throw without producing a
  // signature, and every signature carries the same text.
  const std::string comment = release_comment(claims);
  std::vector<std::string> out;
  // sign::sign names the free function, not this member.
  for (const LoadedKey& k : keys) out.push_back(sign::sign(manifest, k.key, comment));
  return out;
}

std::vector<std::string> Signer::key_ids() const {
  std::vector<std::string> out;
  for (const LoadedKey& k : keys) out.push_back(k.key.public_key().id_text());
  return out;
}

Signer load_signer(const std::string& workspace) {
  Signer s;
  const std::string pub_path = path_join(workspace, kPublicKeyFile);
  std::vector<LoadedKey> loaded;
  try {
    s.revoked = read_revoked(workspace);
    loaded = load_secret_keys();
    if (path_exists(pub_path)) s.trusted = parse_public_key_file(read_text_file(pub_path));
  } catch (const Error& e) {
    throw Error(std::string("cannot sign the release: ") + e.what());
  }
  for (LoadedKey& k : loaded) {
    std::string id = k.key.public_key().id_text();
    // Revoked keys are left out before counting, so they take none of the kMaxSignatures places.
    if (std::find(s.revoked.begin(), s.revoked.end(), id) != s.revoked.end()) {
      s.skipped.push_back("not signing with " + k.path + ": key " + id + " is revoked in " + kRevokedFile);
      continue;
    }
    s.keys.push_back(std::move(k));
  }
  if (s.keys.size() > static_cast<size_t>(kMaxSignatures))
    throw Error("cannot sign the release: " + std::to_string(s.keys.size()) + " signing keys, at most " +
                std::to_string(kMaxSignatures) + " (retire old ones)");
  const bool have_pub = path_exists(pub_path);
  // With no key and no signing.pub, the signer is returned empty and releases go unsigned.
  if (s.keys.empty() && have_pub)
    throw Error("signing key not found at " + secret_key_path() + ", but this workspace has " + kPublicKeyFile +
                ": its applications would refuse an unsigned release (make a key with 'tesmor-cmd keygen' or "
                "point TESMOR_SIGNING_KEY at yours)");
  for (const LoadedKey& k : s.keys) {
    PublicKey mine = k.key.public_key();
    bool listed = std::any_of(s.trusted.begin(), s.trusted.end(),
                              [&](const PublicKey& t) { return t.id == mine.id && t.key == mine.key; });
    if (have_pub && !listed)
      throw Error("signing key " + mine.id_text() + " is not in " + kPublicKeyFile +
                  ": the applications could not verify this release");
    // A key counts as listed only when both its id and its key bytes match; without signing.pub,
    // each key's own public half is added, so trusted still holds every signing key.
    if (!listed) s.trusted.push_back(mine);
  }
  return s;
}

ServedManifest read_served_manifest(http::HttpClient& client, const std::string& url,
                                    const std::vector<PublicKey>& trusted) {
  auto get = [&client](const std::string& u, size_t cap) -> std::optional<std::string> {
    http::Request req;
    req.url = u;
    req.connect_timeout = 30;
    req.read_timeout = 30;
    std::string body;
    http::Response resp = client.perform(req, [&](const char* data, size_t len) {
      // The cap is checked on each chunk as it arrives, so an oversized answer stops the download
      // with an Error.
      if (body.size() + len > cap) throw Error("answer larger than " + std::to_string(cap) + " bytes");
      body.append(data, len);
    });
    if (resp.status == 404) return std::nullopt;
    if (resp.status != 200) throw Error("HTTP " + std::to_string(resp.status));
    return body;
  };
  ServedManifest out;
  std::optional<std::string> bytes = get(url, kJsonMaxBytes);
  if (!bytes) return out;
  out.found = true;
  out.bytes = std::move(*bytes);
  // The loop stops at the first signature that verifies, at the first missing file (404), or after
  // kMaxSignatures files; the first URL tried is url + ".minisig".
  for (int i = 0; i < kMaxSignatures && !out.claims; ++i) {
    std::optional<std::string> sig = get(url + signature_name("", i), kMaxSignatureFileBytes);
    if (!sig) break;
    try {
      // When no signature verifies, found stays true and claims stays empty.
      out.claims = parse_release_comment(verify(out.bytes, *sig, trusted));
    } catch (const Error&) {
      // not by a trusted key: the next one may be
    }
  }
  return out;
}

}  // namespace tesmor::sign
