// Per-file patches: what turns one release's copy of a file into the next
// one's. Two kinds share one container:
//   - a suffix-sort differ with approximate matches (the bsdiff scheme) whose
//     control, difference and extra streams are zstd-compressed: small
//     patches for executables and libraries, where relinking moves and
//     changes addresses all through the code;
//   - zstd's patch mode (the old file as a prefix of the new one, long
//     distance matching over both): for data.
//
// Container, integers little-endian:
//   "TSMRPAT" 1-byte format version, 1-byte kind, 7 zero bytes,
//   old size, new size, then three lengths (u64 each):
//     difference kind: control, difference and extra stream lengths;
//     zstd kind: frame length, 0, 0;
//   and a zero u64 (64 bytes in all);
//   then the streams, back to back, ending exactly at the end of the file.
// Control stream: triples of signed 64-bit (add length, copy length, seek).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tesmor::delta {

enum class PatchKind : uint8_t { kDiff = 1, kZstd = 2 };

constexpr size_t kPatchHeaderSize = 64;

struct PatchHeader {
  PatchKind kind;
  uint64_t old_size, new_size;
  uint64_t lengths[3];
};

// What applying may take: the largest result, and the largest zstd window
// (the memory the reader of a stream needs).
struct ApplyLimits {
  uint64_t max_output = uint64_t{16} << 30;
  unsigned max_window_log = 27;  // 128 MiB
};

// A patch that can't be used with the limits given: the caller takes another
// way to the file.
class PatchRefused : public Error {
 public:
  using Error::Error;
};

// The file extension of each kind's object name.
const char* patch_extension(PatchKind kind);

// Makes a patch from old to new. Old files are limited to 2 GiB.
std::string make_diff_patch(std::string_view old_data, std::string_view new_data);
// zstd's patch mode; the window covers both files.
std::string make_zstd_patch(std::string_view old_data, std::string_view new_data, int level = 19);
// The window (log2) a zstd patch between files of these sizes needs.
unsigned zstd_patch_window_log(uint64_t old_size, uint64_t new_size);

// Reads and checks a patch's header against the patch's own size.
PatchHeader parse_patch_header(std::string_view header, uint64_t patch_size);

// Writes the file the patch makes from old_path to out_path (created or
// truncated; the caller verifies it and removes it on failure). The old file
// is mapped, the output streamed. Throws Error on any damaged or truncated
// patch, PatchRefused when it would need more than the limits.
void apply_patch(const std::string& old_path, const std::string& patch_path,
                 const std::string& out_path, const ApplyLimits& limits = {});

}  // namespace tesmor::delta
