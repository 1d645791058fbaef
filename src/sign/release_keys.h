// The release signing key pairs of a developer.
//
// The secret keys live in the user's tesmor config folder as signing.key
// (0600), or where TESMOR_SIGNING_KEY points (several paths separated as in
// PATH); they never go into a workspace or a build. Each such path P also
// brings the keys rotation made beside it: P with "-2", "-3", ... before
// its ".key" ending. The publisher signs with every one of them. The public
// keys live in the workspace's signing.pub (committed); a build ships them
// to its installations. Key ids a workspace has given up for good are listed
// in signing.revoked (committed); every release then carries them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sign/minisign.h"

namespace tesmor::sign {

constexpr const char* kPublicKeyFile = "signing.pub";
constexpr const char* kRevokedFile = "signing.revoked";
// Rotation keys looked for beside each configured path.
constexpr int kMaxRotations = 9;

// The first configured path: TESMOR_SIGNING_KEY's first entry, else
// <config folder>/signing.key.
std::string secret_key_path();
// Every configured path that holds a key, rotation keys included, oldest
// first.
std::vector<std::string> secret_key_paths();
// Rotation key n (2, 3, ...) of base: "a/signing.key" -> "a/signing-2.key".
std::string rotation_path(const std::string& base, int n);

struct KeygenResult {
  std::string secret_path, public_path, key_id;
};
// Makes a key pair: the secret key at secret_key_path() (never replacing
// one), or with rotate at the next rotation path beside it (there must be a
// key to rotate from); the public key is added to <workspace>/signing.pub.
// Throws Error.
KeygenResult keygen(const std::string& workspace, bool rotate = false);

struct LoadedKey {
  std::string path;
  SecretKey key;
};
// The secret keys at secret_key_paths(), oldest first (none when no file is
// there). Throws Error when a file is there but unusable (permissions,
// format).
std::vector<LoadedKey> load_secret_keys();

// The key ids of <workspace>/signing.revoked (none when it is missing).
// Throws Error naming a line that is not a key id.
std::vector<std::string> read_revoked(const std::string& workspace);

struct RevokeResult {
  std::string key_id;
  bool was_trusted = false;  // it was in signing.pub (and is no longer)
};
// Adds key_id to signing.revoked and takes the key out of signing.pub.
// Throws Error for a text that is not a key id.
RevokeResult revoke_key(const std::string& workspace, const std::string& key_id);

// The keygen command: keygen() or, with revoke, revoke_key() in workspace,
// then lines saying what was made or given up and what to do with it.
void keygen_command(const std::string& workspace, bool rotate, const std::optional<std::string>& revoke);

}  // namespace tesmor::sign
