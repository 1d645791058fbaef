// Ed25519 signatures in minisign's file formats, so that `minisign -V` checks
// what the publisher signs and `minisign -G -W` keys can sign releases.
//
//   public key file:  "untrusted comment: ..." / base64("Ed" keyid pk)
//   secret key file:  "untrusted comment: ..." /
//                     base64("Ed" kdf checksum-alg salt opslimit memlimit
//                            keyid sk checksum)   (unencrypted: kdf "\0\0")
//   signature file:   "untrusted comment: ..." / base64("ED" keyid sig) /
//                     "trusted comment: <text>" / base64(global sig)
// where sig signs BLAKE2b-512 of the file ("ED": prehashed) and the global
// signature signs sig followed by the trusted comment's text.
#pragma once
#include <cstddef>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor::sign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
  // The base64 line of the public key file.
  std::string base64() const;
  // The key id as minisign prints it (16 upper-case hex digits).
  std::string id_text() const;
};

struct SecretKey {
  KeyId id{};
  std::array<uint8_t, 64> key{};  // seed followed by the public key
  ~SecretKey();
  PublicKey public_key() const;
};

// The most a signature file may hold (the server and the update client
// read no more).
constexpr size_t kMaxSignatureFileBytes = 16 * 1024;

// A fresh key pair.
SecretKey generate_key();

std::string public_key_file(const PublicKey& pk);
std::string secret_key_file(const SecretKey& sk);

// Parses one base64 public key line. Throws Error.
PublicKey parse_public_key(std::string_view base64_line);
// The keys of a public key file: every line that is not empty and not a
// comment is one key. Throws Error naming the bad line.
std::vector<PublicKey> parse_public_key_file(std::string_view text);
// Parses an unencrypted secret key file. Throws Error (an encrypted key is
// refused with a hint).
SecretKey parse_secret_key_file(std::string_view text);

// The signature file of data (prehashed), carrying trusted_comment (one line).
std::string sign(std::string_view data, const SecretKey& sk, const std::string& trusted_comment);

// Checks a signature file against data with any of keys; returns the trusted
// comment (and, when signer is given, the id of the key that signed).
// Throws Error saying what failed.
std::string verify(std::string_view data, std::string_view signature_file, const std::vector<PublicKey>& keys,
                   KeyId* signer = nullptr);

}  // namespace tesmor::sign
