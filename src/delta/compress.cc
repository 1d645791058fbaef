/*
 * Writes and reads the compressed copies of release files. compress_file produces either one zstd
 * frame or independent frames of kFrameBlock input bytes each, and records each frame's size.
 * decompress_file streams a whole object back to disk. decompress_frame checks and inflates a
 * single block fetched by itself. frame_offsets turns the recorded sizes into byte ranges.
 */
#include "delta/compress.h"

#include <zstd.h>

#include <algorithm>

#include "core/error.h"
#include "core/fs.h"
#include "delta/zstd_io.h"

namespace tesmor::delta {

namespace {
// Whole objects are read with at most this window: files up to the framed
// threshold get a window of their size, frames one of a block.
constexpr unsigned kObjectWindowLog = 24;
}

CompressedInfo compress_file(const std::string& src, const std::string& dst, int level) {
  CompressedInfo info;
  MappedFile in(src);
  File out = File::open_write(dst);
  std::string_view data = in.data();
  // Level 0 chooses for the caller: a 40 MiB input gets level 9, and a 2 MiB input gets level 19.
  if (level == 0) level = data.size() > (uint64_t{32} << 20) ? 9 : 19;
  // A file of exactly kFramedThreshold bytes already takes the framed path.
  if (data.size() < kFramedThreshold) {
    std::string frame = zstd_compress(data, level);
    out.write_all(frame);
    info.size = frame.size();
  } else {
    // substr clips the last block, so a file of 8.5 MiB gives eight full frames and one half-sized
    // frame.
    for (uint64_t at = 0; at < data.size(); at += kFrameBlock) {
      std::string frame = zstd_compress(data.substr(at, kFrameBlock), level);
      out.write_all(frame);
      info.frames.push_back(frame.size());
      info.size += frame.size();
    }
  }
  out.close();
  return info;
}

uint64_t decompress_file(const std::string& src, const std::string& dst, uint64_t expected_size, bool exact) {
  uint64_t size = 0;
  File in = File::open_read(src, &size);
  // One reader covers the whole object, whether it holds one frame or many concatenated frames.
  ZstdReader reader(in, 0, size, kObjectWindowLog);
  OutputFile out(dst, expected_size);
  std::string buf(size_t{1} << 17, '\0');
  for (;;) {
    size_t n = reader.read_some(buf.data(), buf.size());
    if (!n) break;
    out.write(buf.data(), n);
  }
  // In the inexact mode a shorter result is accepted.
  if (exact && out.written() != expected_size) throw Error("compressed file shorter than announced");
  out.finish();
  return out.written();
}

std::string decompress_frame(std::string_view frame, uint64_t expected) {
  // The content size written in the frame header must match expected. A header without a size
  // gives zstd's unknown marker, which never equals a value this small.
  if (expected > kFrameBlock) throw Error("block larger than allowed");
  unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (content != expected) throw Error("compressed block of the wrong size");
  // The frame must fill the given bytes exactly: trailing bytes, a second frame, or an error code
  // all fail this test.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    throw Error("compressed block damaged");
  std::string out(expected, '\0');
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) throw Error("out of memory");
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 21);
  size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(n) || n != expected) throw Error("compressed block damaged");
  return out;
}

// For frames {10, 20} this gives {0, 10, 30}: frame i occupies [at[i], at[i+1]), and the last
// entry is the object size.
std::vector<uint64_t> frame_offsets(const std::vector<uint64_t>& frames) {
  std::vector<uint64_t> at{0};
  for (uint64_t f : frames) at.push_back(at.back() + f);
  return at;
}

}  // namespace tesmor::delta
