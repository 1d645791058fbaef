// Small pieces shared by the patch and compressed-file formats: a read-only
// mapping of a file, a buffered output file, zstd one-shot compression and a
// bounded streaming reader of a zstd stream stored in a region of a file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fs.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace tesmor::delta {

// The whole file mapped read-only (nothing mapped for an empty file).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view data() const { return {static_cast<const char*>(addr_), size_}; }
  uint64_t size() const { return size_; }
  // Lets go of the pages read so far (the data stays readable: the next
  // read maps them again from the page cache), so that reading a large file
  // through costs no more resident memory than the reads since the last call.
  void release_pages() const;

 private:
  void* addr_ = nullptr;
  uint64_t size_ = 0;
};

// Writes through a 1 MiB buffer; counts what it wrote and refuses to go past
// a limit.
class OutputFile {
 public:
  OutputFile(const std::string& path, uint64_t limit);
  void write(const void* data, size_t len);
  void finish();  // flushes and closes
  uint64_t written() const { return written_; }

 private:
  void flush();
  File file_;
  std::string buffer_;
  uint64_t written_ = 0, limit_;
};

// One zstd frame of data. window_log 0 keeps the level's default; a prefix
// is referenced as the data's predecessor (patch mode).
std::string zstd_compress(std::string_view data, int level, unsigned window_log = 0,
                          std::string_view prefix = {});

// Decompresses the zstd stream stored at [offset, offset + length) of a file,
// on demand. Frames whose window is larger than 2^max_window_log are refused.
class ZstdReader {
 public:
  ZstdReader(const File& file, uint64_t offset, uint64_t length, unsigned max_window_log,
             std::string_view prefix = {});
  ~ZstdReader();
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;
  // Up to len bytes of output; 0 only at the end of the stream. A stream cut
  // short inside a frame is an error.
  size_t read_some(void* out, size_t len);
  // Exactly len bytes, or an error naming what was being read.
  void read_exact(void* out, size_t len, const char* what);
  // True when no output is left.
  bool at_end();

 private:
  bool refill();
  const File& file_;
  uint64_t pos_, end_;
  ZSTD_DCtx* dctx_;
  std::string in_;
  size_t in_pos_ = 0;
  bool frame_done_ = true;
};

}  // namespace tesmor::delta
