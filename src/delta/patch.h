// Per-file patches: what turns one release's copy of a file into the next
// one's. Two kinds share one container:
//   - a suffix-sort differ with approximate matches (the bsdiff scheme) whose
//     control, difference and extra streams are zstd-compressed: small
//     patches for executables and libraries, where relinking moves and
//     changes addresses all through the code;
//   - zstd's patch mode (the old file as a prefix of the new one, long
//     distance matching over both): for data.
// A relinked executable's difference stream is mostly zeros with a changed
// address here and there, which zstd compresses poorly; the sparse kind
// stores the same stream as three zstd streams instead: the lengths of the
// zero runs, the lengths of the non-zero runs between them (both as
// unsigned LEB128 numbers) and the non-zero bytes. The differ keeps
// whichever of the two is smaller. Clients that do not know a kind never
// see it: its objects have their own extension, which they skip.
//
// Container, integers little-endian:
//   "TSMRPAT" 1-byte format version, 1-byte kind, 7 zero bytes,
//   old size, new size, then three lengths (u64 each):
//     difference kinds: control, difference and extra stream lengths
//       (the sparse kind's difference region: three u64 lengths, then the
//       zero-run, non-zero-run and byte streams);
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

enum class PatchKind : uint8_t { kDiff = 1, kZstd = 2, kSparseDiff = 3 };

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
// The kind a made patch is of.
PatchKind patch_kind(std::string_view patch);

// What making a difference patch may take. The match search of two files
// that differ all through can run for hours, so it counts its steps (suffix
// comparisons and bytes scanned) and gives up past work_per_byte steps for
// each byte of the two files (at least min_work), or past cpu_seconds of the
// thread's CPU time (0: no time limit). Its memory (the suffix array and the
// streams, about 4 bytes per old byte and 2 per new one) must stay within
// max_memory.
struct DiffBudget {
  uint64_t work_per_byte = 32;
  uint64_t min_work = uint64_t{1} << 26;
  double cpu_seconds = 0;
  uint64_t max_memory = uint64_t{3} << 30;
  uint64_t* work_used = nullptr;  // if set, receives the steps taken
};

// Thrown when a patch would cost more to make than allowed: the caller makes
// another kind or goes without.
class BudgetExceeded : public Error {
 public:
  using Error::Error;
};

// Makes a patch from old to new. Old files are limited to 2 GiB. Throws
// BudgetExceeded past the budget.
std::string make_diff_patch(std::string_view old_data, std::string_view new_data,
                            const DiffBudget& budget = {});

// The largest window a zstd patch is made with: what a client agrees to hold
// when applying, and what bounds the making side's memory.
constexpr unsigned kMaxZstdPatchWindowLog = 27;  // 128 MiB
// zstd's patch mode; the window covers both files. Level 0 picks one by size
// (19, lower for large files, which would otherwise take minutes). Throws
// BudgetExceeded when the window would be over max_window_log.
std::string make_zstd_patch(std::string_view old_data, std::string_view new_data, int level = 0,
                            unsigned max_window_log = kMaxZstdPatchWindowLog);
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
