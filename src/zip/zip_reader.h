// Reads ZIP archives: the central directory (with ZIP64 records) and members
// stored, deflated or LZMA-compressed, checking every member's CRC-32.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fs.h"

namespace tesmor::zip {

struct ZipEntry {
  std::string name;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0;
  uint32_t external_attr = 0;
  uint16_t made_by = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  bool is_symlink() const;
};

class ZipReader {
 public:
  // Opens the archive and reads its central directory. Throws Error when it
  // is not a readable ZIP archive.
  explicit ZipReader(const std::string& path);
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // Writes the member's content to dest (created or truncated). Throws Error
  // on unsupported methods, corrupt data or a CRC/size mismatch.
  void extract(const ZipEntry& e, const std::string& dest);
  // The same into a file open for writing.
  void extract(const ZipEntry& e, File& out);
  // The member's content in memory.
  std::string read(const ZipEntry& e);

 private:
  void read_at(uint64_t offset, void* buf, size_t len);
  template <class Out>
  void decode(const ZipEntry& e, Out&& out);

  std::string path_;
  uint64_t size_ = 0;  // set by file_'s opening, so declared before it
  File file_;
  std::vector<ZipEntry> entries_;
};

// Checks a member name for safe extraction below a folder and returns it
// unchanged; throws Error for absolute names, "." or ".." components,
// backslashes, NUL bytes or empty components.
const std::string& checked_member_name(const std::string& name);

// Bounds on what an archive from outside may unpack to. The central
// directory is checked against them before anything is written; while
// extracting, no member may grow past the size it declares there.
struct ZipLimits {
  uint64_t max_members = 200000;
  uint64_t max_total = 16ull << 30;  // uncompressed bytes of all members
  uint64_t max_ratio = 1000;         // uncompressed / compressed size of one member
  uint64_t ratio_floor = 1 << 20;    // members up to this size may have any ratio
};

// Throws Error naming the first limit the archive's directory exceeds.
void check_limits(const ZipReader& zr, const ZipLimits& limits);

// Extracts every member below dest_dir (which must exist), refusing unsafe
// names, symbolic links and encrypted members before writing anything.
void extract_all(const std::string& archive, const std::string& dest_dir, const ZipLimits& limits = {});

}  // namespace tesmor::zip
