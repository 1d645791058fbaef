#include "update/verify.h"

#include "core/error.h"
#include "sign/minisign.h"
#include "sign/release_keys.h"

namespace tesmor::update {

std::string verify_release(const std::vector<std::string>& public_keys, const std::string& manifest_url,
                           std::string_view manifest_bytes, const SignedRelease& expected,
                           const SignatureFetch& fetch) {
  std::vector<sign::PublicKey> keys;
  for (const std::string& k : public_keys) {
    try {
      keys.push_back(sign::parse_public_key(k));
    } catch (const Error&) {
      // A bad entry is skipped; the others still count.
    }
  }
  if (keys.empty()) return "no usable signing key in build.json";
  std::string signature;
  try {
    signature = fetch(manifest_url + ".minisig");
  } catch (const std::exception& e) {
    return std::string("release signature unavailable (") + e.what() + ")";
  }
  std::string comment;
  try {
    comment = sign::verify(manifest_bytes, signature, keys);
  } catch (const Error& e) {
    return std::string("release signature not valid (") + e.what() + ")";
  }
  auto fields = sign::comment_fields(comment);
  for (auto [name, want] : {std::pair<const char*, const std::string*>{"app", &expected.app},
                            {"version", &expected.version}, {"os", &expected.os}, {"arch", &expected.arch}}) {
    auto it = fields.find(name);
    if (it == fields.end() || it->second != *want)
      return std::string("release signature is for another release (") + name + ": " +
             (it == fields.end() ? "missing" : it->second) + ", expected " + *want + ")";
  }
  return "";
}

}  // namespace tesmor::update
