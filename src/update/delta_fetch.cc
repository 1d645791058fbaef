/*
 * Fetches one manifest file more cheaply than its plain blocks when a delta index offers a patch
 * against the installed copy or a compressed copy. fetch_cheaper estimates the bytes each way
 * would move. It tries the cheaper of patch and compressed first and the other after, and uses
 * either only when it beats the plain estimate. by_patch patches the installed file,
 * whole_compressed unpacks the full compressed object, and compressed_blocks range-requests only
 * the frames of lacking blocks into dest. Each result is checked against the manifest's SHA-256
 * before true is returned.
 */
#include "update/delta_fetch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/error.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/sha256.h"
#include "delta/compress.h"
#include "delta/patch.h"

namespace tesmor::update {

namespace {

void say(const std::string& text) { print_line("[Update] " + text); }

// Keeps the first 12 hex digits for log lines; a shorter string comes back whole.
std::string short_hash(const std::string& h) { return h.substr(0, 12); }

// Removes a temporary file when it goes out of scope.
struct TempFile {
  std::string path;
  // The unlink result is ignored, so a file never created, or already moved into place by accept,
  // is not an error.
  ~TempFile() { ::unlink(path.c_str()); }
};

// With sha null only the size is checked, as where the unpacked result is hashed afterwards
// anyway.
void check_object(const std::string& path, uint64_t size, const std::string* sha) {
  uint64_t got = file_size(path);
  if (got != size) throw Error("got " + std::to_string(got) + " bytes instead of " + std::to_string(size));
  if (sha && sha256_file_hex(path) != *sha) throw Error("download does not match its SHA-256");
}

// Puts a verified result in place of dest.
void accept(const DownloadItem& item, const std::string& result, const std::string& dest) {
  // item.sha256 is dereferenced unchecked; fetch_cheaper returns early without one, so every path
  // here has it.
  std::string actual = sha256_file_hex(result);
  if (actual != *item.sha256) throw Error("result does not match the manifest's SHA-256");
  move_path(result, dest);
}

// Tries, in index order, each patch whose base equals the installed file's hash and whose size is
// below `below`; the first that downloads, verifies and applies wins. A failing patch is logged
// and the next one is tried.
bool by_patch(const DownloadItem& item, const std::string& app_dir, const std::string& dest,
              const delta::FileDelta& fd, uint64_t below, const std::string& area_url, const std::string& work,
              Transport& t,
              const std::function<void(uint64_t)>& moved) {
  const std::string installed = path_join(app_dir, item.path);
  if (fd.patches.empty() || !is_file(installed)) return false;
  std::string have;
  try {
    // An unreadable installed copy counts as no base, not as an error.
    have = sha256_file_hex(installed);
  } catch (const std::exception&) {
    return false;
  }
  for (const delta::PatchRef& p : fd.patches) {
    if (p.base != have || p.size >= below) continue;
    // Both temp names are reused each round; the objects die at the end of the iteration, so a
    // failed attempt leaves nothing for the next.
    TempFile patch{work + "/patch"}, out{work + "/result"};
    try {
      t.download(area_url + p.path, patch.path, 1, p.size);  // a failure falls back at once
      // Bytes are reported before they are checked, so a rejected patch still counts as moved.
      moved(file_size(patch.path));
      check_object(patch.path, p.size, &p.sha256);
      delta::apply_patch(installed, patch.path, out.path);
      accept(item, out.path, dest);
      say(item.path + ": patched from the installed copy " + short_hash(have) + " (" +
          std::to_string(p.size) + " bytes)");
      return true;
    } catch (const std::exception& e) {
      say(item.path + ": patch not used (" + e.what() + "), trying the next way");
    }
  }
  return false;
}

// Checks only the object's size, since accept hashes the unpacked result; errors propagate to the
// caller.
bool whole_compressed(const DownloadItem& item, const std::string& dest, const delta::CompressedRef& c,
                      const std::string& area_url, const std::string& work, Transport& t,
                      const std::function<void(uint64_t)>& moved) {
  TempFile object{work + "/object"}, out{work + "/result"};
  t.download(area_url + c.path, object.path, 1, c.size);
  moved(file_size(object.path));
  check_object(object.path, c.size, nullptr);
  // The size argument is the manifest size when known, otherwise the frame count times kFrameBlock
  // (3 frames give 3 × kFrameBlock), or delta::kFramedThreshold with no frames.
  if (item.size) delta::decompress_file(object.path, out.path, *item.size, true);
  else if (!c.frames.empty()) delta::decompress_file(object.path, out.path, c.frames.size() * delta::kFrameBlock, false);
  else delta::decompress_file(object.path, out.path, delta::kFramedThreshold, false);
  accept(item, out.path, dest);
  say(item.path + ": compressed copy (" + std::to_string(c.size) + " bytes)");
  return true;
}

// The differing blocks, each run of neighbours in one range request.
// With resumed, dest already holds the installed copy with some of the new
// blocks in place (left by a start that ended mid-way), and item.blocks are the
// ones it still lacks.
bool compressed_blocks(const DownloadItem& item, const std::string& app_dir, const std::string& dest,
                       const delta::CompressedRef& c, const std::string& area_url, const std::string& work, Transport& t,
                       const std::function<void(uint64_t)>& moved, bool resumed) {
  const uint64_t size = *item.size, bs = delta::kFrameBlock;
  const std::string installed = path_join(app_dir, item.path);
  // Needs the frame block size and exactly one frame per block (size 10, bs 4 needs 3 frames); a
  // fresh start also needs the installed copy to supply the unchanged blocks.
  if (item.block_size != bs || c.frames.size() != (size + bs - 1) / bs || (!resumed && !is_file(installed)))
    return whole_compressed(item, dest, c, area_url, work, t, moved);
  for (uint64_t b : item.blocks)
    if (b >= c.frames.size()) throw Error("block index beyond the compressed file");
  // The loop reads at[last + 1], so it relies on one trailing end offset beyond the last frame.
  const std::vector<uint64_t> at = delta::frame_offsets(c.frames);
  make_dirs(dir_name(dest));
  // A resumed run keeps dest as it is, so blocks written earlier are not overwritten by the old
  // copy.
  if (!resumed) copy_file_contents(installed, dest);
  // Sets dest to the new size, cutting a longer old copy or zero-extending a shorter one, before
  // blocks land at their offsets.
  if (::truncate(dest.c_str(), static_cast<off_t>(size)) != 0) throw_os_error(dest);
  File out = File::open_read_write(dest);
  TempFile object{work + "/object"};
  write_file(object.path, "");
  size_t requests = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < item.blocks.size();) {
    // Groups ascending neighbours into one request: blocks {3,4,5,9} make two ranges, frames 3–5
    // and frame 9. Unsorted indices still work, one request each.
    size_t j = i;
    while (j + 1 < item.blocks.size() && item.blocks[j + 1] == item.blocks[j] + 1) ++j;
    const uint64_t first = item.blocks[i], last = item.blocks[j];
    // end is inclusive: the last byte before the frame after last.
    const uint64_t start = at[first], end = at[last + 1] - 1;
    // Lands at the same offsets whether the server answers with the range
    // or with the whole object.
    // A connection dropped mid-range is tried again, as for plain blocks.
    bool partial = t.download_range(area_url + c.path, object.path, start, end, 3);
    // Without a partial answer the whole object arrived, so its full size is counted.
    uint64_t got = partial ? end - start + 1 : file_size(object.path);
    moved(got);
    bytes += got;
    ++requests;
    File in = File::open_read(object.path);
    for (uint64_t b = first; b <= last; ++b) {
      std::string frame(c.frames[b], '\0');
      if (in.read_at(at[b], frame.data(), frame.size()) != frame.size()) throw Error("compressed block missing");
      // The last block may be short: size 10 with bs 4 makes block 2 decompress to 2 bytes.
      std::string data = delta::decompress_frame(frame, std::min(bs, size - b * bs));
      // pwrite places each block at b * bs without a shared file position, so the order of runs
      // does not matter.
      if (::pwrite(out.fd(), data.data(), data.size(), static_cast<off_t>(b * bs)) != static_cast<ssize_t>(data.size()))
        throw_os_error(dest);
    }
    i = j + 1;
  }
  out.close();
  // Hashes the whole file, covering blocks kept from an earlier start and those copied from the
  // installed file.
  if (sha256_file_hex(dest) != *item.sha256) throw Error("result does not match the manifest's SHA-256");
  say(item.path + ": " + std::to_string(item.blocks.size()) + " of " + std::to_string(c.frames.size()) +
      " compressed blocks (" + std::to_string(bytes) + " bytes in " + std::to_string(requests) + " requests)" +
      (resumed ? ", the others kept from an earlier start" : ""));
  return true;
}

}  // namespace

// Returns false when neither way applies or both fail.
bool fetch_cheaper(const DownloadItem& item, const std::string& app_dir, const std::string& dest,
                   const DeltaSource& source, Transport& t, const std::function<void(uint64_t)>& moved) {
  if (!item.sha256) return false;
  auto it = source.index.files.find(item.path);
  if (it == source.index.files.end()) return false;
  const delta::FileDelta& fd = it->second;
  // Needs a non-empty block list and a known size; a staged dest with an empty list returns false
  // just below.
  const bool some_blocks = item.has_blocks && !item.blocks.empty() && item.size;
  // Left by a download an exit cut off: item.blocks are those dest still lacks.
  const bool resumed = some_blocks && is_file(dest);
  // A staged copy that lacks no block only needs the block download's check.
  if (item.has_blocks && !some_blocks && is_file(dest)) return false;

  // What each way would move: the plain blocks, the compressed copy (of the
  // same blocks when it is framed) and the smallest patch.
  constexpr uint64_t kUnknown = UINT64_MAX;
  // kUnknown marks a way that cannot be costed. Comparisons are strict, so with plain unknown any
  // patch or compressed copy is tried, but an unknown way never beats another.
  uint64_t plain = kUnknown, compressed = kUnknown, patch = kUnknown;
  if (some_blocks && item.block_size) {
    plain = 0;
    // Indices past the last block add nothing; the last block counts only its remainder.
    for (uint64_t b : item.blocks)
      if (b < (*item.size + item.block_size - 1) / item.block_size)
        plain += std::min(item.block_size, *item.size - b * item.block_size);
  }
  const bool framed = fd.compressed && !fd.compressed->frames.empty() && some_blocks;
  if (fd.compressed) {
    compressed = fd.compressed->size;
    if (framed) {
      compressed = 0;
      // Framed, the cost is the sum of the lacking blocks' frames.
      for (uint64_t b : item.blocks) compressed += b < fd.compressed->frames.size() ? fd.compressed->frames[b] : 0;
    }
  }
  for (const delta::PatchRef& p : fd.patches) patch = std::min(patch, p.size);

  make_dirs(source.work_dir);
  make_dirs(dir_name(dest));
  // plain is passed as the bound, so a patch dearer than the plain blocks is skipped even if a
  // smaller one failed.
  auto try_patch = [&] {
    return patch < plain && by_patch(item, app_dir, dest, fd, plain, source.area_url, source.work_dir, t, moved);
  };
  auto try_compressed = [&] {
    if (compressed >= plain) return false;
    try {
      if (framed)
        return compressed_blocks(item, app_dir, dest, *fd.compressed, source.area_url, source.work_dir, t, moved,
                                 resumed);
      return whole_compressed(item, dest, *fd.compressed, source.area_url, source.work_dir, t, moved);
    } catch (const std::exception& e) {
      say(item.path + ": compressed copy not used (" + e.what() + "), trying the next way");
      return false;
    }
  };
  // Ties go to the patch: patch 40, compressed 60, plain 100 tries the patch first, then the
  // compressed copy if it fails.
  if (patch <= compressed) return try_patch() || try_compressed();
  return try_compressed() || try_patch();
}

}  // namespace tesmor::update
