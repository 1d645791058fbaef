// The release signature check of the update client: an installation whose
// build.json names signing keys acts only on a remote manifest whose
// signature (served beside it as <manifest>.minisig) verifies with one of
// them over the exact bytes received, and whose trusted comment names this
// application, the manifest's version and this platform.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor::update {

struct SignedRelease {
  std::string app, version, os, arch;  // what the trusted comment must name
};

// Fetches a signature file's text; throws on failure.
using SignatureFetch = std::function<std::string(const std::string& url)>;


// "" when the manifest may be used; otherwise why not (one short phrase).
std::string verify_release(const std::vector<std::string>& public_keys, const std::string& manifest_url,
                           std::string_view manifest_bytes, const SignedRelease& expected,
                           const SignatureFetch& fetch);

}  // namespace tesmor::update
