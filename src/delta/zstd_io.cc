/*
 * Provides the file and zstd access that patches are made and applied with: a read-only mapping of
 * the old file, a buffered output file that refuses to grow past a set limit, one-shot compression
 * with an optional long window and prefix, and a streaming reader over a byte range of an open
 * file. The reader fetches at most 128 KiB of input at a time with positional reads. It reports
 * input that runs out mid-frame as an error.
 */
#include "delta/zstd_io.h"

#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>

#include "core/error.h"

namespace tesmor::delta {

MappedFile::MappedFile(const std::string& path) {
  File f = File::open_read(path, &size_);
  // An empty file is not mapped, since mmap fails on a zero length; release_pages and the
  // destructor skip the calls when addr_ is null.
  if (size_ == 0) return;
  addr_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, f.fd(), 0);
  if (addr_ == MAP_FAILED) {
    addr_ = nullptr;
    throw_os_error(path);
  }
  (void)::madvise(addr_, size_, MADV_SEQUENTIAL);
}

void MappedFile::release_pages() const {
  // Drops the resident pages of the private read-only mapping; later reads fault them back in from
  // the file, so reading a large old file keeps memory bounded.
  if (addr_) (void)::madvise(addr_, size_, MADV_DONTNEED);
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
}

namespace {
constexpr size_t kOutputBuffer = size_t{1} << 20;
}

OutputFile::OutputFile(const std::string& path, uint64_t limit)
    : file_(File::open_write(path)), limit_(limit) {
  buffer_.reserve(kOutputBuffer);
}

void OutputFile::write(const void* data, size_t len) {
  // Written as limit_ - written_ so the check cannot overflow, since written_ never exceeds
  // limit_. With limit 100 and 90 written, a 20-byte write throws before anything is buffered.
  if (len > limit_ - written_) throw Error("output larger than announced");
  written_ += len;
  const char* p = static_cast<const char*>(data);
  while (len) {
    size_t n = std::min(len, kOutputBuffer - buffer_.size());
    buffer_.append(p, n);
    p += n;
    len -= n;
    // Full buffers go out in 1 MiB writes; only finish writes the remainder.
    if (buffer_.size() == kOutputBuffer) flush();
  }
}

void OutputFile::flush() {
  file_.write_all(buffer_);
  buffer_.clear();
}

void OutputFile::finish() {
  flush();
  file_.close();
}

std::string zstd_compress(std::string_view data, int level, unsigned window_log,
                          std::string_view prefix) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) throw Error("out of memory");
  // Sized by compressBound so the single compress2 call has room for any input.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(cctx, data.size());
  if (window_log) {
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(window_log));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  }
  // The prefix applies to this one compression only; the decompressing side must reference the
  // same bytes.
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(cctx, prefix.data(), prefix.size());
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw Error(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

namespace {
constexpr size_t kInputBuffer = size_t{1} << 17;
}

ZstdReader::ZstdReader(const File& file, uint64_t offset, uint64_t length, unsigned max_window_log,
                       std::string_view prefix)
    : file_(file), pos_(offset), end_(offset + length), dctx_(ZSTD_createDCtx()) {
  if (!dctx_) throw Error("out of memory");
  // Frames that need a larger window fail here with an error instead of allocating it.
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, static_cast<int>(max_window_log));
  if (!prefix.empty()) ZSTD_DCtx_refPrefix(dctx_, prefix.data(), prefix.size());
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx_); }

bool ZstdReader::refill() {
  if (in_pos_ < in_.size()) return true;
  if (pos_ >= end_) return false;
  in_.resize(static_cast<size_t>(std::min<uint64_t>(kInputBuffer, end_ - pos_)));
  size_t n = file_.read_at(pos_, in_.data(), in_.size());
  if (n != in_.size()) throw Error("patch data truncated");
  pos_ += n;
  in_pos_ = 0;
  return true;
}

size_t ZstdReader::read_some(void* out, size_t len) {
  ZSTD_outBuffer ob{out, len, 0};
  // Loops while no output has arrived, because decompressStream may consume input, such as a frame
  // header, without producing bytes.
  while (ob.pos == 0 && len) {
    if (!refill()) {
      // With the input used up, the end is clean only if the last call completed a frame.
      if (!frame_done_) throw Error("compressed stream truncated");
      return 0;
    }
    ZSTD_inBuffer ib{in_.data(), in_.size(), in_pos_};
    size_t r = ZSTD_decompressStream(dctx_, &ob, &ib);
    in_pos_ = ib.pos;
    if (ZSTD_isError(r)) throw Error(std::string("compressed stream damaged: ") + ZSTD_getErrorName(r));
    frame_done_ = r == 0;
    // A frame may end with output still held back; loop until some arrives.
  }
  return ob.pos;
}

void ZstdReader::read_exact(void* out, size_t len, const char* what) {
  char* p = static_cast<char*>(out);
  while (len) {
    size_t n = read_some(p, len);
    if (n == 0) throw Error(std::string(what) + " ends early");
    p += n;
    len -= n;
  }
}

// Consumes one byte if any remains, so it is only for checking that nothing follows the expected
// data.
bool ZstdReader::at_end() {
  char c;
  return read_some(&c, 1) == 0;
}

}  // namespace tesmor::delta
