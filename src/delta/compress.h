// Compressed copies of release files. A file under kFramedThreshold is one
// zstd frame; a larger one is one independent frame per kFrameBlock of it,
// back to back, with the frames' sizes recorded (in the manifest) so that a
// client can fetch and decompress a single block by its byte range. Either
// way the object as a whole is a valid zstd stream of the whole file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesmor::delta {

constexpr uint64_t kFrameBlock = 1048576;
constexpr uint64_t kFramedThreshold = 8388608;

struct CompressedInfo {
  uint64_t size = 0;             // of the compressed object
  std::vector<uint64_t> frames;  // compressed size of each block; empty for a single frame
};

// Writes src compressed to dst. Level 0: 19, or 9 for files over 32 MiB
// (on a large library's code, level 9 takes a tenth of level 15's time for
// a size within 1%).
CompressedInfo compress_file(const std::string& src, const std::string& dst, int level = 0);

// Decompresses the whole object src into dst, which must come out exactly
// size bytes long (exact) or at most size bytes long. Returns its size.
uint64_t decompress_file(const std::string& src, const std::string& dst, uint64_t size, bool exact = true);

// One block's frame decompressed; it must come out exactly expected bytes
// long (at most kFrameBlock).
std::string decompress_frame(std::string_view frame, uint64_t expected);

// The byte offset of each frame and the object's size, from the frame sizes.
std::vector<uint64_t> frame_offsets(const std::vector<uint64_t>& frames);

}  // namespace tesmor::delta
