/*
 * Reads ZIP archives from a file opened once. The constructor finds the end record, follows a
 * ZIP64 locator when present and parses the whole central directory into entries. decode streams
 * one member's data (stored, deflated or LZMA) through a callback while checking its size and
 * CRC-32; extract and read are its file and string forms. extract_all checks the archive against
 * limits, and every member's name and type, before writing anything. It then creates directories
 * and files under dest_dir and applies Unix modes.
 */
#include "zip/zip_reader.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "core/error.h"
#include "core/text.h"
#include "zip/zip_format.h"

namespace tesmor::zip {

namespace {

// Size of both the input and the output buffer that decode allocates per member: 1 MiB each.
constexpr size_t kChunk = 1 << 20;

[[noreturn]] void bad(const std::string& path, const std::string& what) {
  throw Error("Bad zip file " + path + ": " + what);
}

}  // namespace

bool ZipEntry::is_symlink() const {
  // A made_by upper byte of 3 marks Unix; the upper 16 bits of external_attr then hold the
  // st_mode.
  return (made_by >> 8) == 3 && S_ISLNK((external_attr >> 16) & 0xFFFF);
}

ZipReader::ZipReader(const std::string& path) : path_(path), file_(File::open_read(path, &size_)) {
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it lies within the last
  // 65557 bytes. A file shorter than 22 bytes has none.
  size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size_, 65535 + 22));
  if (tail_len < 22) bad(path_, "too short");
  std::string tail(tail_len, '\0');
  read_at(size_ - tail_len, tail.data(), tail_len);
  auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  size_t pos = std::string::npos;
  // Scans backwards from the last offset where 22 bytes still fit, so the latest signature wins.
  // With a tail of exactly 22 bytes, only offset 0 is tried.
  for (size_t i = tail_len - 22 + 1; i-- > 0;)
    if (get32(t + i) == kEndSig) {
      pos = i;
      break;
    }
  if (pos == std::string::npos) bad(path_, "end of central directory not found");
  uint64_t eocd = size_ - tail_len + pos;
  // Entry count, directory size and directory offset sit at bytes 10, 12 and 16 of the end record.
  // They are 16 and 32 bits wide and are replaced below when ZIP64 applies.
  uint64_t count = get16(t + pos + 10);
  uint64_t cd_size = get32(t + pos + 12);
  uint64_t cd_offset = get32(t + pos + 16);
  // A ZIP64 locator sits in the 20 bytes right before the end record. Its bytes 8 to 15 give the
  // ZIP64 record's offset, whose 64-bit count, size and offset at bytes 32, 40 and 48 take over.
  if (eocd >= 20) {
    unsigned char loc[20];
    read_at(eocd - 20, loc, 20);
    if (get32(loc) == kLocator64Sig) {
      unsigned char rec[56];
      uint64_t rec_off = get64(loc + 8);
      if (rec_off + 56 > size_) bad(path_, "ZIP64 record out of range");
      read_at(rec_off, rec, 56);
      if (get32(rec) != kEnd64Sig) bad(path_, "ZIP64 record not found");
      count = get64(rec + 32);
      cd_size = get64(rec + 40);
      cd_offset = get64(rec + 48);
    }
  }
  // cd_size is checked against size_ - cd_offset only after cd_offset <= size_, so no sum can
  // overflow.
  if (cd_offset > size_ || cd_size > size_ - cd_offset) bad(path_, "central directory out of range");
  std::string cd(static_cast<size_t>(cd_size), '\0');
  read_at(cd_offset, cd.data(), cd.size());
  auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  size_t off = 0;
  // Every central record is at least 46 bytes, so a forged count cannot reserve more than the
  // directory could hold.
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd_size / 46)));
  for (uint64_t i = 0; i < count; ++i) {
    if (off + 46 > cd.size() || get32(p + off) != kCentralSig) bad(path_, "truncated central directory");
    const unsigned char* r = p + off;
    ZipEntry e;
    e.made_by = get16(r + 4);
    e.flags = get16(r + 8);
    e.method = get16(r + 10);
    e.crc = get32(r + 16);
    e.csize = get32(r + 20);
    e.usize = get32(r + 24);
    size_t name_len = get16(r + 28), extra_len = get16(r + 30), comment_len = get16(r + 32);
    e.external_attr = get32(r + 38);
    e.offset = get32(r + 42);
    // Name, extra and comment must also fit before any of them is read.
    if (off + 46 + name_len + extra_len + comment_len > cd.size()) bad(path_, "truncated central directory");
    e.name.assign(reinterpret_cast<const char*>(r + 46), name_len);
    const unsigned char* x = r + 46 + name_len;
    const unsigned char* xend = x + extra_len;
    // Extra blocks are 4 header bytes (id, length) followed by data. A block running past the
    // extra area ends the walk without error.
    while (x + 4 <= xend) {
      uint16_t id = get16(x), len = get16(x + 2);
      const unsigned char* d = x + 4;
      if (d + len > xend) break;
      if (id == kZip64ExtraId) {
        const unsigned char* q = d;
        // The ZIP64 block lists only the fields whose 32-bit value was kMax32, in the order usize,
        // csize, offset. If only the offset is saturated, its 8 bytes come first.
        auto take = [&](uint64_t& field) {
          if (field != kMax32) return;
          if (q + 8 > d + len) bad(path_, "corrupt ZIP64 extra field");
          field = get64(q);
          q += 8;
        };
        take(e.usize);
        take(e.csize);
        take(e.offset);
      }
      x = d + len;
    }
    entries_.push_back(std::move(e));
    off += 46 + name_len + extra_len + comment_len;
  }
}

void ZipReader::read_at(uint64_t offset, void* buf, size_t len) {
  // A short read, such as one past the end of a truncated file, is reported as a bad zip.
  if (file_.read_at(offset, buf, len) != len) bad(path_, "unexpected end of file");
}

template <class Out>
void ZipReader::decode(const ZipEntry& e, Out&& out) {
  if (e.flags & kFlagEncrypted) throw Error("File is encrypted: " + e.name);
  unsigned char lh[30];
  if (e.offset + 30 > size_) bad(path_, "member out of range: " + e.name);
  read_at(e.offset, lh, 30);
  if (get32(lh) != kLocalSig) bad(path_, "bad local header for " + e.name);
  // Data starts after the local header's own name and extra lengths, which may differ from the
  // central directory's.
  uint64_t data = e.offset + 30 + get16(lh + 26) + get16(lh + 28);
  // csize is compared by subtraction only after data <= size_, so a huge csize cannot wrap.
  if (data > size_ || e.csize > size_ - data) bad(path_, "member out of range: " + e.name);

  uint64_t pos = data, remaining = e.csize;
  std::string inbuf(kChunk, '\0'), outbuf(kChunk, '\0');
  // Reads up to want bytes of what remains of the member into inbuf and advances. Returns 0 once
  // the member's data is used up.
  auto fill = [&](size_t want) -> size_t {
    size_t n = static_cast<size_t>(std::min<uint64_t>(want, remaining));
    read_at(pos, inbuf.data(), n);
    pos += n;
    remaining -= n;
    return n;
  };
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  // Fails as soon as output exceeds the recorded size, so an entry that inflates further stops
  // after at most one extra chunk.
  auto emit = [&](const char* p, size_t n) {
    if (!n) return;
    produced += n;
    if (produced > e.usize) bad(path_, "member larger than recorded: " + e.name);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    out(p, n);
  };

  if (e.method == kMethodStored) {
    while (remaining) {
      size_t n = fill(kChunk);
      emit(inbuf.data(), n);
    }
  } else if (e.method == kMethodDeflate) {
    z_stream zs{};
    // Negative window bits select raw deflate, as ZIP stores it, with no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw Error("zlib error");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    int r = Z_OK;
    while (r != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        // Input running out before Z_STREAM_END means the member ends early.
        if (!remaining) bad(path_, "truncated deflate data: " + e.name);
        zs.avail_in = static_cast<uInt>(fill(kChunk));
        zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
      }
      zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      zs.avail_out = static_cast<uInt>(outbuf.size());
      r = inflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) bad(path_, "corrupt deflate data: " + e.name);
      emit(outbuf.data(), outbuf.size() - zs.avail_out);
    }
  } else if (e.method == kMethodLzma) {
    // LZMA member data begins with 4 header bytes, whose last two give the properties length,
    // which must be 5. The properties follow.
    if (remaining < 4) bad(path_, "truncated LZMA header: " + e.name);
    unsigned char head[4];
    read_at(pos, head, 4);
    size_t props_len = get16(head + 2);
    if (props_len != 5 || remaining < 4 + props_len) bad(path_, "bad LZMA header: " + e.name);
    // Consumes the header and properties, so the first chunk of compressed data starts after them.
    // props points into inbuf and is used before inbuf is refilled.
    fill(4 + props_len);
    const auto* props = reinterpret_cast<const uint8_t*>(inbuf.data()) + 4;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, props, 5) != LZMA_OK)
      bad(path_, "bad LZMA properties: " + e.name);
    // lzma_properties_decode allocated the options with the default allocator; they are freed when
    // decode returns or throws.
    std::unique_ptr<void, void (*)(void*)> opts(filters[0].options, free);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) throw Error("LZMA decoder error");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
    for (;;) {
      if (strm.avail_in == 0 && remaining) {
        strm.avail_in = fill(kChunk);
        strm.next_in = reinterpret_cast<const uint8_t*>(inbuf.data());
      }
      strm.next_out = reinterpret_cast<uint8_t*>(outbuf.data());
      strm.avail_out = outbuf.size();
      lzma_ret r = lzma_code(&strm, LZMA_RUN);
      emit(outbuf.data(), outbuf.size() - strm.avail_out);
      if (r == LZMA_STREAM_END) break;
      if (r != LZMA_OK) bad(path_, "corrupt LZMA data: " + e.name);
      // Without an end marker the data simply stops once all output is there.
      if (strm.avail_in == 0 && !remaining && strm.avail_out != 0) {
        // Without the end-of-stream flag, stopping counts as success only when exactly usize bytes
        // came out. With the flag set, a missing marker is treated as truncation.
        if (produced == e.usize && !(e.flags & kFlagLzmaEos)) break;
        bad(path_, "truncated LZMA data: " + e.name);
      }
    }
  } else {
    throw Error("compression method " + std::to_string(e.method) + " not supported: " + e.name);
  }
  // Checked after every method, so stored data with a wrong csize, or a stream that ends short of
  // usize, is caught here.
  if (produced != e.usize) bad(path_, "size mismatch for " + e.name);
  if (static_cast<uint32_t>(crc) != e.crc) throw Error("Bad CRC-32 for file " + py_repr(e.name));
}

void ZipReader::extract(const ZipEntry& e, const std::string& dest) {
  File out = File::open_write(dest);
  extract(e, out);
}

// Closes out after writing; the close is skipped when decode throws.
void ZipReader::extract(const ZipEntry& e, File& out) {
  decode(e, [&](const char* p, size_t n) { out.write_all(p, n); });
  out.close();
}

std::string ZipReader::read(const ZipEntry& e) {
  std::string s;
  decode(e, [&](const char* p, size_t n) { s.append(p, n); });
  return s;
}

// Returns the same name when every path component is a plain name. One trailing slash for a
// directory is allowed, but names like "/a", "a//b", "a/./b" or "../a", and any with a backslash
// or NUL, are refused.
const std::string& checked_member_name(const std::string& name) {
  auto refuse = [&](const char* why) -> void {
    throw Error("unsafe archive member " + py_repr(name) + ": " + why);
  };
  if (name.empty()) refuse("empty name");
  if (name.find('\0') != std::string::npos) refuse("NUL byte");
  if (name.find('\\') != std::string::npos) refuse("backslash");
  if (name[0] == '/') refuse("absolute path");
  std::string_view body(name);
  if (body.back() == '/') body.remove_suffix(1);
  for (const std::string& part : split(body, '/')) {
    if (part.empty()) refuse("empty path component");
    if (part == "." || part == "..") refuse("relative path component");
  }
  return name;
}

// Refuses an archive by member count, by total unpacked size and by per-member ratio, all taken
// from the recorded sizes. The total check subtracts the total, capped at max_total, from
// max_total, so it never wraps. The ratio check applies only above ratio_floor and counts a
// compressed size of 0 as 1: 1,000,000 bytes from 1,000 gives 1000, refused when max_ratio is 1000
// or less.
void check_limits(const ZipReader& zr, const ZipLimits& limits) {
  if (zr.entries().size() > limits.max_members)
    throw Error("archive has " + std::to_string(zr.entries().size()) + " members, more than the limit of " +
                std::to_string(limits.max_members));
  uint64_t total = 0;
  for (const ZipEntry& e : zr.entries()) {
    if (e.usize > limits.max_total - std::min(total, limits.max_total))
      throw Error("archive unpacks to more than the limit of " + std::to_string(limits.max_total >> 20) + " MiB");
    total += e.usize;
    if (e.usize > limits.ratio_floor && e.usize / std::max<uint64_t>(e.csize, 1) >= limits.max_ratio)
      throw Error("archive member " + py_repr(e.name) + " is compressed more than " +
                  std::to_string(limits.max_ratio) + " to 1");
  }
}

// Works in two passes: the names, links and encryption of every member are checked before the
// first file is written. A rejected member therefore stops the run with nothing written by it.
void extract_all(const std::string& archive, const std::string& dest_dir, const ZipLimits& limits) {
  ZipReader zr(archive);
  check_limits(zr, limits);
  for (const ZipEntry& e : zr.entries()) {
    checked_member_name(e.name);
    if (e.is_symlink()) throw Error("unsafe archive member " + py_repr(e.name) + ": symbolic link");
    if (e.flags & kFlagEncrypted) throw Error("File is encrypted: " + e.name);
  }
  for (const ZipEntry& e : zr.entries()) {
    // Directory members lose their trailing slash before joining.
    std::string dest = path_join(dest_dir, e.is_dir() ? e.name.substr(0, e.name.size() - 1) : e.name);
    if (e.is_dir()) {
      make_dirs(dest);
      continue;
    }
    make_dirs(dir_name(dest));
    // A member may not replace a directory or a link an earlier member made.
    if (path_lexists(dest)) throw Error("duplicate archive member " + py_repr(e.name));
    zr.extract(e, dest);
    // Only the permission bits of the stored mode are kept. Entries not made on Unix, or with no
    // bits set, keep the mode the new file got.
    uint32_t mode = (e.external_attr >> 16) & 0777;
    if ((e.made_by >> 8) == 3 && mode) ::chmod(dest.c_str(), mode);
  }
}

}  // namespace tesmor::zip
