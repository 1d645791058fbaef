#include "update/verify.h"

#include "core/error.h"
#include "core/http.h"
#include "sign/minisign.h"
#include "sign/release_keys.h"
#include "update/transport.h"

namespace tesmor::update {

namespace {

constexpr size_t kMaxSignature = 16 * 1024;

class TooLarge : public Error {
 public:
  TooLarge() : Error("signature file too large") {}
};

}  // namespace

std::string fetch_signature(const std::string& url) {
  http::Client client(kUserAgent);
  http::Request req;
  req.url = url;
  req.connect_timeout = 10;
  req.read_timeout = 10;
  std::string body;
  http::Response r = client.perform(req, [&](const char* data, size_t len) {
    if (body.size() + len > kMaxSignature) throw TooLarge();
    body.append(data, len);
  });
  if (r.status < 200 || r.status > 299) throw http::status_error(r);
  return body;
}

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
