/*
 * Reads and writes minisign key and signature files with libsodium. Each format is a fixed byte
 * layout, base64-encoded on the line after an untrusted comment. sign hashes the data with
 * BLAKE2b-512 and signs that hash with Ed25519. It then signs that signature followed by the
 * trusted comment. verify finds the key by its id and checks both signatures in the same order.
 * Every public function that touches libsodium calls init first, and buffers holding secret bytes
 * are zeroed after use.
 */
#include "sign/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/text.h"

namespace tesmor::sign {

namespace {

// Public key 42 bytes (algorithm, id, key), secret key 158 bytes (algorithm, kdf, checksum
// algorithm, salt, opslimit, memlimit, id, key, checksum), signature 74 bytes (algorithm, id,
// signature).
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

void init() {
  if (sodium_init() < 0) throw Error("the cryptography library could not start");
}

std::string to_base64(const uint8_t* data, size_t len) {
  // The encoded length includes the terminating NUL, which the resize drops; 42 bytes give 57,
  // then 56 characters.
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes base64 that must come to exactly len bytes.
bool from_base64(std::string_view text, uint8_t* out, size_t len) {
  size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, len, text.data(), text.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // got == len rejects short input, and end at the text's end rejects trailing characters after
  // valid base64.
  return got == len && end == text.data() + text.size();
}

std::array<uint8_t, 64> prehash(std::string_view data) {
  std::array<uint8_t, 64> h{};
  crypto_generichash(h.data(), h.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
  return h;
}

// The secret key file's checksum: BLAKE2b-256 of "Ed", key id and secret key.
std::array<uint8_t, 32> key_checksum(const SecretKey& sk) {
  uint8_t buf[2 + 8 + 64];
  std::memcpy(buf, "Ed", 2);
  std::memcpy(buf + 2, sk.id.data(), 8);
  std::memcpy(buf + 10, sk.key.data(), 64);
  std::array<uint8_t, 32> chk{};
  crypto_generichash(chk.data(), chk.size(), buf, sizeof buf, nullptr, 0);
  sodium_memzero(buf, sizeof buf);
  return chk;
}

// Lines without their "\r".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  // Strips "\r" so files with CRLF line ends parse the same.
  for (std::string_view l : split_lines(text)) out.emplace_back(rstrip_char(l, '\r'));
  return out;
}

}  // namespace

std::string PublicKey::base64() const {
  uint8_t buf[kPublicKeyBytes];
  std::memcpy(buf, "Ed", 2);
  std::memcpy(buf + 2, id.data(), 8);
  std::memcpy(buf + 10, key.data(), 32);
  return to_base64(buf, sizeof buf);
}

std::string PublicKey::id_text() const {
  std::string out;
  char hex[3];
  // Prints from the last id byte to the first; bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(hex, sizeof hex, "%02X", id[i]);
    out += hex;
  }
  return out;
}

SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

PublicKey SecretKey::public_key() const {
  PublicKey pk;
  pk.id = id;
  // The second 32 bytes of the 64-byte secret key are the public key.
  std::memcpy(pk.key.data(), key.data() + 32, 32);
  return pk;
}

SecretKey generate_key() {
  init();
  SecretKey sk;
  uint8_t pk[32];
  // pk is not kept, because sk.key already ends with it.
  crypto_sign_keypair(pk, sk.key.data());
  randombytes_buf(sk.id.data(), sk.id.size());
  return sk;
}

std::string public_key_file(const PublicKey& pk) {
  return "untrusted comment: minisign public key " + pk.id_text() + "\n" + pk.base64() + "\n";
}

std::string secret_key_file(const SecretKey& sk) {
  init();
  // Zero-initialised, so the kdf, salt and limit fields stay zero; a zero kdf is what
  // parse_secret_key_file takes as unencrypted.
  uint8_t buf[kSecretKeyBytes] = {};
  uint8_t* p = buf;
  std::memcpy(p, "Ed", 2), p += 2;
  p += 2;  // kdf: none (the key is not encrypted)
  std::memcpy(p, "B2", 2), p += 2;
  p += 32 + 8 + 8;  // salt, opslimit and memlimit of the kdf: unused
  std::memcpy(p, sk.id.data(), 8), p += 8;
  std::memcpy(p, sk.key.data(), 64), p += 64;
  std::array<uint8_t, 32> chk = key_checksum(sk);
  std::memcpy(p, chk.data(), 32);
  std::string line = to_base64(buf, sizeof buf);
  sodium_memzero(buf, sizeof buf);
  return "untrusted comment: minisign secret key " + sk.public_key().id_text() + " (not encrypted)\n" + line + "\n";
}

PublicKey parse_public_key(std::string_view line) {
  init();
  uint8_t buf[kPublicKeyBytes];
  if (!from_base64(strip(line), buf, sizeof buf) || std::memcmp(buf, "Ed", 2) != 0)
    throw Error("not a minisign public key: " + std::string(strip(line)));
  PublicKey pk;
  std::memcpy(pk.id.data(), buf + 2, 8);
  std::memcpy(pk.key.data(), buf + 10, 32);
  return pk;
}

std::vector<PublicKey> parse_public_key_file(std::string_view text) {
  std::vector<PublicKey> keys;
  for (const std::string& line : lines_of(text)) {
    std::string_view l = strip(line);
    if (l.empty() || starts_with(l, "untrusted comment:")) continue;
    keys.push_back(parse_public_key(l));
  }
  return keys;
}

SecretKey parse_secret_key_file(std::string_view text) {
  init();
  std::vector<std::string> lines = lines_of(text);
  if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:"))
    throw Error("not a minisign secret key file");
  uint8_t buf[kSecretKeyBytes];
  if (!from_base64(strip(lines[1]), buf, sizeof buf) || std::memcmp(buf, "Ed", 2) != 0 ||
      std::memcmp(buf + 4, "B2", 2) != 0)
    throw Error("not a minisign secret key file");
  // Bytes 2 and 3 name the kdf; anything but zero means the key is encrypted.
  if (buf[2] != 0 || buf[3] != 0)
    throw Error("the secret key is encrypted with a password; make an unencrypted one with "
                "'tesmor-cmd keygen' or 'minisign -G -W'");
  SecretKey sk;
  // Skips algorithm, kdf, checksum algorithm, salt, opslimit and memlimit (54 bytes); the id is at
  // 54, the key at 62 and the checksum at 126.
  const uint8_t* p = buf + 2 + 2 + 2 + 32 + 8 + 8;
  std::memcpy(sk.id.data(), p, 8);
  std::memcpy(sk.key.data(), p + 8, 64);
  const uint8_t* chk = p + 8 + 64;
  // Unencrypted keys of some minisign versions carry no checksum (zeros).
  static const uint8_t zeros[32] = {};
  std::array<uint8_t, 32> want = key_checksum(sk);
  bool ok = sodium_memcmp(chk, want.data(), 32) == 0 || sodium_memcmp(chk, zeros, 32) == 0;
  sodium_memzero(buf, sizeof buf);
  if (!ok) throw Error("the secret key file is damaged (checksum mismatch)");
  // The public half must be the one the seed gives.
  uint8_t pk[32], derived[64];
  // Derives the pair from the seed in the first 32 bytes; the result must equal all 64 stored
  // bytes. This also catches an altered public half when the file carries no checksum.
  crypto_sign_seed_keypair(pk, derived, sk.key.data());
  bool same = sodium_memcmp(derived, sk.key.data(), 64) == 0;
  sodium_memzero(derived, sizeof derived);
  if (!same) throw Error("the secret key file is damaged (key mismatch)");
  return sk;
}

std::string sign(std::string_view data, const SecretKey& sk, const std::string& trusted_comment) {
  init();
  // verify reads the comment from a single line, so a line break would break the signature file.
  if (trusted_comment.find_first_of("\r\n") != std::string::npos)
    throw Error("a trusted comment is one line");
  std::array<uint8_t, 64> h = prehash(data);
  uint8_t sig[kSignatureBytes];
  // "ED" marks a prehashed signature, the only kind verify accepts.
  std::memcpy(sig, "ED", 2);
  std::memcpy(sig + 2, sk.id.data(), 8);
  crypto_sign_detached(sig + 10, nullptr, h.data(), h.size(), sk.key.data());
  // The global signature covers the 64 signature bytes followed by the comment text.
  std::string global_msg(reinterpret_cast<const char*>(sig + 10), 64);
  global_msg += trusted_comment;
  uint8_t global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const uint8_t*>(global_msg.data()), global_msg.size(),
                       sk.key.data());
  return "untrusted comment: signature from tesmor secret key " + sk.public_key().id_text() + "\n" +
         to_base64(sig, sizeof sig) + "\n" + "trusted comment: " + trusted_comment + "\n" +
         to_base64(global, sizeof global) + "\n";
}

std::string verify(std::string_view data, std::string_view signature_file, const std::vector<PublicKey>& keys,
                   KeyId* signer) {
  init();
  std::vector<std::string> lines = lines_of(signature_file);
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    throw Error("not a minisign signature file");
  uint8_t sig[kSignatureBytes];
  if (!from_base64(strip(lines[1]), sig, sizeof sig)) throw Error("not a minisign signature file");
  if (std::memcmp(sig, "ED", 2) != 0) throw Error("signature is not prehashed (only \"ED\" signatures are accepted)");
  uint8_t global[64];
  if (!from_base64(strip(lines[3]), global, sizeof global)) throw Error("not a minisign signature file");
  const PublicKey* key = nullptr;
  // No break: when two keys share an id, the last one is used.
  for (const PublicKey& k : keys)
    if (std::memcmp(k.id.data(), sig + 2, 8) == 0) key = &k;
  if (!key) {
    PublicKey shown;
    std::memcpy(shown.id.data(), sig + 2, 8);
    throw Error("signed with key " + shown.id_text() + ", which is not a trusted key");
  }
  std::array<uint8_t, 64> h = prehash(data);
  if (crypto_sign_verify_detached(sig + 10, h.data(), h.size(), key->key.data()) != 0)
    throw Error("signature does not match the file");
  // The comment is taken as it stands after the prefix, without stripping, so spaces count toward
  // the global signature.
  std::string comment = lines[2].substr(std::strlen("trusted comment: "));
  std::string global_msg(reinterpret_cast<const char*>(sig + 10), 64);
  global_msg += comment;
  if (crypto_sign_verify_detached(global, reinterpret_cast<const uint8_t*>(global_msg.data()), global_msg.size(),
                                  key->key.data()) != 0)
    throw Error("trusted comment does not match its signature");
  // signer is written only after both signatures check out.
  if (signer) *signer = key->id;
  return comment;
}

}  // namespace tesmor::sign
