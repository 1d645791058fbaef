/*
 * Reads a whole directory listing with getdents64 into one buffer and indexes its names in an
 * open-addressing hash table, so type() answers from the listing's d_type alone. The table's
 * string_views point into records_, so load clears them before the buffer is refilled.
 */
#include "core/folder_types.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

namespace tesmor {

namespace {

// getdents64 gives records laid out as glibc's dirent64: inode, offset,
// record length, type, NUL-terminated name, padded to eight bytes.
const dirent64* record_at(const char* buf, size_t at) {
  return reinterpret_cast<const dirent64*>(buf + at);
}

size_t slot_of(std::string_view name, size_t mask) { return std::hash<std::string_view>()(name) & mask; }

}  // namespace

void FolderTypes::clear() { slots_.clear(); }

bool FolderTypes::load(int fd, size_t max_entries) {
  clear();
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  constexpr size_t kChunk = 32768;
  size_t used = 0, count = 0;
  for (;;) {
    // At least one chunk is kept free before each read. For example, with 32000 of 32768 bytes
    // used, the buffer grows to 65536.
    if (capacity_ - used < kChunk) {
      // Grown without zero-filling what the listing overwrites anyway.
      size_t grown = std::max(2 * capacity_, used + kChunk);
      std::unique_ptr<char[]> bigger(new char[grown]);
      if (used) std::memcpy(bigger.get(), records_.get(), used);
      records_ = std::move(bigger);
      capacity_ = grown;
    }
    ssize_t n = ::getdents64(fd, records_.get() + used, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size_t end = used + static_cast<size_t>(n);
    for (size_t at = used; at < end; at += record_at(records_.get(), at)->d_reclen) ++count;
    used = end;
    // Checked after every chunk, so an oversized folder is refused without reading all of it; a
    // false return leaves the table empty.
    if (count > max_entries + 2) {  // "." and ".." are listed too
      clear();
      return false;
    }
  }

  // The slot count is a power of two and at least twice the count, so the mask works and probes
  // stay short. For example, 20 records, dot entries included, give 64 slots.
  size_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  slots_.assign(capacity, {std::string_view(), Type::kUnknown});
  for (size_t at = 0; at < used; at += record_at(records_.get(), at)->d_reclen) {
    const dirent64* r = record_at(records_.get(), at);
    std::string_view name(r->d_name);
    if (name == "." || name == "..") continue;
    Type t = r->d_type == DT_REG     ? Type::kRegular
             : r->d_type == DT_LNK     ? Type::kLink
             : r->d_type == DT_UNKNOWN ? Type::kUnknown
                                       : Type::kOther;
    size_t i = slot_of(name, capacity - 1);
    while (slots_[i].first.data()) i = (i + 1) & (capacity - 1);
    slots_[i] = {name, t};
  }
  return true;
}

FolderTypes::Type FolderTypes::type(std::string_view name) const {
  // Before any load, or after a failed one, every name is unknown.
  if (slots_.empty()) return Type::kUnknown;
  size_t mask = slots_.size() - 1;
  for (size_t i = slot_of(name, mask); slots_[i].first.data(); i = (i + 1) & mask)
    if (slots_[i].first == name) return slots_[i].second;
  return Type::kUnknown;
}

}  // namespace tesmor
