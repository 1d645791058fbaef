// SHA-256 over OpenSSL's libcrypto.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tesmor {

using Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }
  Digest finish();  // also resets for reuse

 private:
  EVP_MD_CTX* ctx_;
};

Digest sha256(const void* data, size_t len);
std::string to_hex(const Digest& d);
// The same 64 lowercase hex digits written to out, without allocating.
void to_hex(const Digest& d, char* out);
inline std::string sha256_hex(std::string_view data) { return to_hex(sha256(data.data(), data.size())); }

// Hex SHA-256 of a whole file, read in 64 KiB pieces. Throws OsError.
std::string sha256_file_hex(const std::string& path);

}  // namespace tesmor
