#include "core/sha256.h"

#include <array>
#include <cstring>

#include <openssl/evp.h>

#include <stdexcept>

#include "core/fs.h"

namespace tesmor {

namespace {

// The algorithm fetched once for the process: naming it at every start (as
// EVP_sha256() does) looks it up under a lock each time, which costs as much
// as hashing a small file.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !sha256_md() || EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t len) {
  if (len) EVP_DigestUpdate(ctx_, data, len);
}

Digest Sha256::finish() {
  Digest d;
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, d.data(), &n);
  EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr);
  return d;
}

Digest sha256(const void* data, size_t len) {
  // One context per thread, reused: a fresh one per call costs an allocation.
  thread_local Sha256 h;
  h.update(data, len);
  return h.finish();
}

namespace {

// The two hex digits of every byte value, so a byte costs one lookup.
constexpr std::array<std::array<char, 2>, 256> make_hex_pairs() {
  const char* k = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {k[b >> 4], k[b & 15]};
  return t;
}
constexpr auto kHexPairs = make_hex_pairs();

}  // namespace

void to_hex(const Digest& d, char* out) {
  for (size_t i = 0; i < 32; ++i) std::memcpy(out + 2 * i, kHexPairs[d[i]].data(), 2);
}

std::string to_hex(const Digest& d) {
  std::string s(64, '0');
  to_hex(d, s.data());
  return s;
}

std::string sha256_file_hex(const std::string& path) {
  File f = File::open_read(path);
  Sha256 h;
  std::string buf(65536, '\0');
  for (;;) {
    size_t n = f.read(buf.data(), buf.size());
    h.update(buf.data(), n);
    if (n < buf.size()) break;  // read() only stops short at the end
  }
  return to_hex(h.finish());
}

}  // namespace tesmor
