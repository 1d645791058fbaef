// Writes ZIP archives whose members are LZMA-compressed (method 14), the way
// the publisher ships a build. Members are compressed on several threads and
// written in the order given; ZIP64 records are added where sizes, offsets or
// the member count need them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tesmor::zip {

struct ZipMember {
  std::string name;  // name inside the archive, "/"-separated
  std::string path;  // file on disk whose content becomes the member
};

struct ZipOptions {
  unsigned threads = 0;          // compressing threads (0: one per core)
  uint32_t preset = 6;           // LZMA preset, as Python's zipfile uses
  bool force_zip64 = false;      // write ZIP64 records even where not needed
  uint64_t memory_budget = 256ull << 20;  // compressed bytes held in memory at once
  // Called after each member is written: members done, their uncompressed bytes.
  std::function<void(size_t members_done, uint64_t bytes_done)> progress;
  // Called after each member is written and every 100 ms while the writer
  // waits for one: the bytes read from the members so far (compressed or
  // being compressed) and the members' total size when packing began.
  std::function<void(uint64_t bytes_read, uint64_t bytes_total)> bytes_progress;
};

// Writes the archive to a temporary file beside archive_path and renames it
// into place once complete, so a failure never leaves a partial archive under
// that name. Throws OsError/Error.
void write_zip(const std::string& archive_path, const std::vector<ZipMember>& members,
               const ZipOptions& options = {});

}  // namespace tesmor::zip
