// The release signing key pair of a developer and what a release signature
// says about the release.
//
// The secret key lives in the user's tesmor config folder as signing.key
// (0600), or where TESMOR_SIGNING_KEY points; it never goes into a
// workspace or a build. The public keys live in the workspace's signing.pub
// (committed); a build ships them to its installations.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sign/minisign.h"

namespace tesmor::sign {

constexpr const char* kPublicKeyFile = "signing.pub";

// TESMOR_SIGNING_KEY, else <config folder>/signing.key.
std::string secret_key_path();

struct KeygenResult {
  std::string secret_path, public_path, key_id;
};
// Makes a key pair: the secret key at secret_key_path() (never replacing
// one), the public key added to <workspace>/signing.pub. Throws Error.
KeygenResult keygen(const std::string& workspace);

// keygen, then prints the key's id and where each half went.
void keygen_command(const std::string& workspace);

// The secret key at secret_key_path(), or nothing when no file is there.
// Throws Error when the file is there but unusable (permissions, format).
std::optional<SecretKey> load_secret_key();

// "timestamp:<t>\tapp:<app>\tversion:<v>\tos:<os>\tarch:<arch>".
std::string release_comment(const std::string& app, const std::string& version, const std::string& os,
                            const std::string& arch, int64_t timestamp);
// The fields of such a comment (name -> value); unknown shapes give what
// they hold, so a check of a missing field fails.
std::map<std::string, std::string> comment_fields(const std::string& comment);

}  // namespace tesmor::sign
