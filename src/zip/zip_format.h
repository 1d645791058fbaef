// Little pieces of the ZIP format shared by the writer and the reader.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tesmor::zip {

// Record signatures, as read little-endian by get32 from a record's first four bytes.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
// A 32-bit size or offset field holding this value has its real value in the ZIP64 extra field.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodLzma = 14;

constexpr uint16_t kFlagEncrypted = 1 << 0;
constexpr uint16_t kFlagLzmaEos = 1 << 1;  // LZMA data ends with an end-of-stream marker
constexpr uint16_t kFlagUtf8 = 1 << 11;

// Version 6.3: the first to describe LZMA.
constexpr uint16_t kVersionLzma = 63;
// The upper byte of made_by; the reader trusts Unix mode bits in external_attr only when that byte
// is 3.
constexpr uint16_t kVersionUnix = 3 << 8;

// All put and get helpers are little-endian, low byte first: put16 of 0x1234 appends 0x34, then
// 0x12.
inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// No bounds checks: p must point at enough readable bytes.
inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const unsigned char* p) {
  // Two 32-bit halves, the low one first.
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

}  // namespace tesmor::zip
