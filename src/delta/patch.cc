/*
 * Builds and applies binary patches from an old file to a new one. make_diff_patch runs a
 * bsdiff-style scan over a suffix array of the old file and produces three zstd streams: control
 * triples, difference bytes, and extra bytes. It stores the difference stream in a sparse run form
 * when that is smaller. make_zstd_patch compresses the new file with the old data available to
 * zstd. Each patch starts with the fixed header from header_bytes. apply_patch parses and bounds
 * that header first, checks the old file's size, then dispatches on the kind and confirms the
 * output length.
 */
#include "delta/patch.h"

#include <divsufsort.h>
// The frame header reader, to learn a patch's window before using it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "delta/zstd_io.h"

namespace tesmor::delta {

namespace {

constexpr char kMagic[7] = {'T', 'S', 'M', 'R', 'P', 'A', 'T'};
constexpr uint8_t kFormatVersion = 1;

// Little-endian: 0x0102 is written as the bytes 02 01 00 00 00 00 00 00. get_u64 reads the same
// order back.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

std::string header_bytes(PatchKind kind, uint64_t old_size, uint64_t new_size, uint64_t a,
                         uint64_t b, uint64_t c) {
  // Layout: 7 magic bytes, the version, the kind, 7 zero bytes, then six u64 values (old size, new
  // size, three stream lengths, and a zero). That is 64 bytes, which parse_patch_header reads at
  // fixed offsets.
  std::string h(kMagic, sizeof kMagic);
  h.push_back(static_cast<char>(kFormatVersion));
  h.push_back(static_cast<char>(kind));
  h.append(7, '\0');
  for (uint64_t v : {old_size, new_size, a, b, c, uint64_t{0}}) put_u64(h, v);
  return h;
}

// The length of the common start of a and b.
size_t match_length(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  size_t n = std::min(a_len, b_len), i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the differ's steps against its budget; the CPU clock is read once
// every kClockEvery steps.
class WorkMeter {
 public:
  // The limit is work_per_byte times the input size, saturated at UINT64_MAX and never below
  // min_work. A work_per_byte of 0 divides by 1 in the overflow test, and the limit becomes
  // min_work.
  WorkMeter(const DiffBudget& b, uint64_t bytes)
      : budget_(b), cpu_start_(b.cpu_seconds > 0 ? thread_cpu_seconds() : 0) {
    limit_ = std::max(b.min_work, bytes > UINT64_MAX / std::max<uint64_t>(b.work_per_byte, 1)
                                      ? UINT64_MAX
                                      : bytes * b.work_per_byte);
  }
  // The destructor also runs while a BudgetExceeded exception unwinds, so the work used is
  // reported even on failure.
  ~WorkMeter() {
    if (budget_.work_used) *budget_.work_used = used_;
  }
  void add(uint64_t steps) {
    used_ += steps;
    if (used_ > limit_) throw BudgetExceeded("difference search over its work budget");
    // next_clock_ starts at 0, so the first step reads the clock, and later reads come only every
    // kClockEvery steps.
    if (budget_.cpu_seconds > 0 && used_ >= next_clock_) {
      next_clock_ = used_ + kClockEvery;
      if (thread_cpu_seconds() - cpu_start_ > budget_.cpu_seconds)
        throw BudgetExceeded("difference search over its time budget");
    }
  }

 private:
  static constexpr uint64_t kClockEvery = uint64_t{1} << 22;
  // A reference: the DiffBudget must outlive the meter.
  const DiffBudget& budget_;
  double cpu_start_;
  uint64_t limit_, used_ = 0, next_clock_ = 0;
};

// The longest match of target among the suffixes sa[lo..hi] of old (a binary
// search over the sorted suffixes); *pos gets its start in old.
size_t search(const saidx_t* sa, const uint8_t* old, size_t old_size, const uint8_t* target,
              size_t target_size, size_t lo, size_t hi, size_t* pos, WorkMeter& meter) {
  uint64_t steps = 0;
  // Invariant: the target sorts between the suffixes at lo and hi. A suffix that equals the target
  // over their common length moves hi, so each step halves the range.
  while (hi - lo >= 2) {
    size_t mid = lo + (hi - lo) / 2;
    size_t at = static_cast<size_t>(sa[mid]);
    size_t n = std::min(old_size - at, target_size);
    if (std::memcmp(old + at, target, n) < 0) lo = mid;
    else hi = mid;
    ++steps;
  }
  size_t a = static_cast<size_t>(sa[lo]), b = static_cast<size_t>(sa[hi]);
  size_t x = match_length(old + a, old_size - a, target, target_size);
  size_t y = match_length(old + b, old_size - b, target, target_size);
  // The cost counts both the bisection steps and the bytes compared by the two final match
  // extensions.
  meter.add(steps + x + y);
  // On a tie the suffix at hi wins.
  if (x > y) {
    *pos = a;
    return x;
  }
  *pos = b;
  return y;
}

// Streams compressed with a level that keeps large inputs affordable.
std::string compress_stream(const std::string& data) {
  int level = data.size() > (size_t{32} << 20) ? 9 : 19;
  return zstd_compress(data, level);
}

// Seven bits per byte, low bits first, with the top bit set on every byte except the last: 300
// becomes 0xAC 0x02.
void put_leb128(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The sparse form of a difference stream, compressed: a region of three u64
// lengths and three zstd streams (see patch.h).
std::string sparse_difference(const std::string& diff) {
  // Example: a difference of 0 0 5 7 0 0 0 9 0 0 gives zeros {2, 3}, runs {2, 1}, and bytes {5, 7,
  // 9}. The final two zeros are not written.
  std::string zeros, runs, bytes;
  size_t i = 0;
  const size_t n = diff.size();
  while (i < n) {
    size_t start = i;
    while (i < n && diff[i] == 0) ++i;
    if (i == n) break;  // trailing zeros are implied
    size_t run = i;
    while (i < n && diff[i] != 0) ++i;
    put_leb128(zeros, run - start);
    put_leb128(runs, i - run);
    bytes.append(diff, run, i - run);
  }
  std::string z = compress_stream(zeros), r = compress_stream(runs), b = compress_stream(bytes);
  std::string out;
  // The three compressed lengths come first, so the reader can find where each stream starts in
  // the region.
  for (uint64_t v : {uint64_t{z.size()}, uint64_t{r.size()}, uint64_t{b.size()}}) put_u64(out, v);
  return out + z + r + b;
}

}  // namespace

const char* patch_extension(PatchKind kind) {
  return kind == PatchKind::kDiff ? "bdiff" : kind == PatchKind::kSparseDiff ? "sdiff" : "zdiff";
}

PatchKind patch_kind(std::string_view patch) { return parse_patch_header(patch, patch.size()).kind; }

std::string make_diff_patch(std::string_view old_sv, std::string_view new_sv, const DiffBudget& budget) {
  // divsufsort indexes the old file with saidx_t, so its size must fit below 2^31.
  if (old_sv.size() >= (uint64_t{1} << 31)) throw Error("file too large to diff");
  const uint8_t* old = reinterpret_cast<const uint8_t*>(old_sv.data());
  const uint8_t* neu = reinterpret_cast<const uint8_t*>(new_sv.data());
  const size_t old_size = old_sv.size(), new_size = new_sv.size();
  // The estimate counts the suffix array and twice the new size, one copy for the reserved
  // difference stream and one for the extra and control output. It is checked before any
  // allocation.
  if (uint64_t{sizeof(saidx_t)} * old_size + 2 * uint64_t{new_size} > budget.max_memory)
    throw BudgetExceeded("difference search would need more memory than allowed");
  WorkMeter meter(budget, uint64_t{old_size} + new_size);

  // At least one element is allocated, so data() refers to real storage even for an empty old
  // file.
  std::vector<saidx_t> sa(std::max<size_t>(old_size, 1));
  if (old_size && divsufsort(old, sa.data(), static_cast<saidx_t>(old_size)) != 0)
    throw Error("suffix sorting failed");

  std::string ctrl, diff, extra;
  diff.reserve(new_size);
  // add and copy are never negative, but seek can be. Its two's-complement bits go through the u64
  // writer and are read back as int64 by apply_diff.
  auto emit = [&](int64_t add, int64_t copy, int64_t seek) {
    put_u64(ctrl, static_cast<uint64_t>(add));
    put_u64(ctrl, static_cast<uint64_t>(copy));
    put_u64(ctrl, static_cast<uint64_t>(seek));
  };

  // The bsdiff scan: find an exact match by suffix search, extend the last
  // match forwards and this one backwards while at least half the bytes
  // agree, and record the stretch between as difference bytes (against the
  // old file) plus extra bytes (new data).
  int64_t scan = 0, len = 0, last_scan = 0, last_pos = 0, last_offset = 0;
  size_t pos = 0;
  const int64_t os = static_cast<int64_t>(old_size), ns = static_cast<int64_t>(new_size);
  while (scan < ns) {
    int64_t old_score = 0;
    // The scan resumes after the previous match. old_score restarts at 0 for this window, and scsc
    // marks how far old_score has been counted.
    int64_t scsc = scan += len;
    for (; scan < ns; ++scan) {
      if (old_size == 0) {
        len = 0;
      } else {
        len = static_cast<int64_t>(
            search(sa.data(), old, old_size, neu + scan, new_size - scan, 0, old_size - 1, &pos, meter));
      }
      if (scsc < scan + len) meter.add(static_cast<uint64_t>(scan + len - scsc));
      for (; scsc < scan + len; ++scsc)
        if (scsc + last_offset < os && old[scsc + last_offset] == neu[scsc]) ++old_score;
      // The loop stops when the found match is no better than the previous alignment, or when it
      // is more than 8 bytes better.
      if ((len == old_score && len != 0) || len > old_score + 8) break;
      // The byte at scan leaves the window before scan advances, so its agreement is taken back
      // out of old_score.
      if (scan + last_offset < os && old[scan + last_offset] == neu[scan]) --old_score;
    }
    // A match that only continues the previous alignment is not recorded: scanning resumes past it
    // with no control triple.
    if (len == old_score && scan != ns) continue;

    int64_t s = 0, sf = 0, lenf = 0;
    // lenf is the prefix after the previous match that maximises 2*s - i, the longest stretch
    // where more than half the bytes still agree with the old file.
    for (int64_t i = 0; last_scan + i < scan && last_pos + i < os;) {
      if (old[last_pos + i] == neu[last_scan + i]) ++s;
      ++i;
      if (s * 2 - i > sf * 2 - lenf) {
        sf = s;
        lenf = i;
      }
    }
    meter.add(static_cast<uint64_t>(std::max<int64_t>(0, std::min(scan - last_scan, os - last_pos))));
    int64_t lenb = 0;
    const int64_t p = static_cast<int64_t>(pos);
    if (scan < ns) {
      int64_t sb = 0;
      s = 0;
      // lenb is the same measure taken backwards from the new match, stopping at the start of the
      // new file's pending stretch or at the start of the old file.
      for (int64_t i = 1; scan >= last_scan + i && p >= i; ++i) {
        if (old[p - i] == neu[scan - i]) ++s;
        if (s * 2 - i > sb * 2 - lenb) {
          sb = s;
          lenb = i;
        }
      }
      meter.add(static_cast<uint64_t>(std::max<int64_t>(0, std::min(scan - last_scan, p))));
    }
    // When the forward and backward extensions overlap, the loop below moves the split to the
    // point where forward agreement most exceeds backward agreement. lenf and lenb then meet
    // without overlapping.
    if (last_scan + lenf > scan - lenb) {
      int64_t overlap = (last_scan + lenf) - (scan - lenb);
      int64_t ss = 0, lens = 0;
      s = 0;
      for (int64_t i = 0; i < overlap; ++i) {
        if (neu[last_scan + lenf - overlap + i] == old[last_pos + lenf - overlap + i]) ++s;
        if (neu[scan - lenb + i] == old[p - lenb + i]) --s;
        if (s > ss) {
          ss = s;
          lens = i + 1;
        }
      }
      lenf += lens - overlap;
      lenb -= lens;
    }
    for (int64_t i = 0; i < lenf; ++i)
      diff.push_back(static_cast<char>(neu[last_scan + i] - old[last_pos + i]));
    int64_t extra_len = (scan - lenb) - (last_scan + lenf);
    extra.append(reinterpret_cast<const char*>(neu + last_scan + lenf), static_cast<size_t>(extra_len));
    // The seek takes the old position from the end of the forward extension to the start of the
    // backward extension, giving p - lenb as apply_diff's next read position.
    emit(lenf, extra_len, (p - lenb) - (last_pos + lenf));
    last_scan = scan - lenb;
    last_pos = p - lenb;
    last_offset = p - scan;
  }
  // The suffix array is freed before compression, so the two never hold memory at the same time.
  sa = {};

  std::string c = compress_stream(ctrl), d = compress_stream(diff), e = compress_stream(extra);
  PatchKind kind = PatchKind::kDiff;
  // The sparse form is used only when it is strictly smaller than the plain compressed stream, and
  // the kind in the header records which form was chosen.
  if (std::string sparse = sparse_difference(diff); sparse.size() < d.size()) {
    d = std::move(sparse);
    kind = PatchKind::kSparseDiff;
  }
  diff = {};
  std::string out = header_bytes(kind, old_size, new_size, c.size(), d.size(), e.size());
  out += c;
  out += d;
  out += e;
  return out;
}

// This is the smallest power of two, at least 2^10 and at most 2^31, that covers the old and new
// sizes together. For example, 3 MiB of old data plus 3 MiB of new data gives 23 (8 MiB).
unsigned zstd_patch_window_log(uint64_t old_size, uint64_t new_size) {
  uint64_t span = old_size + new_size;
  unsigned log = 10;
  while (log < 31 && (uint64_t{1} << log) < span) ++log;
  return log;
}

std::string make_zstd_patch(std::string_view old_data, std::string_view new_data, int level,
                            unsigned max_window_log) {
  unsigned log = zstd_patch_window_log(old_data.size(), new_data.size());
  if (log > max_window_log)
    throw BudgetExceeded("zstd patch would need a " + std::to_string((uint64_t{1} << log) >> 20) +
                         " MiB window");
  if (level == 0) {
    // Level 19 reads a few MB/s; past 32 MiB level 9 (with long distance
    // matching doing the work that matters here) keeps a large file's patch
    // within seconds rather than minutes.
    level = old_data.size() + new_data.size() > (uint64_t{32} << 20) ? 9 : 19;
  }
  // The window spans both inputs, so matches in the new data can reach anywhere in old_data. All
  // output goes in the first length; the other two lengths stay 0.
  std::string frame = zstd_compress(new_data, level, log, old_data);
  return header_bytes(PatchKind::kZstd, old_data.size(), new_data.size(), frame.size(), 0, 0) + frame;
}

// patch_size is the whole patch's length, not the header's, because the three stream lengths must
// add up exactly to what follows the header.
PatchHeader parse_patch_header(std::string_view h, uint64_t patch_size) {
  // A short read by apply_patch leaves h shorter than the header, and that counts as truncation.
  if (h.size() < kPatchHeaderSize || patch_size < kPatchHeaderSize) throw Error("patch truncated");
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) throw Error("not a patch");
  if (static_cast<uint8_t>(h[7]) != kFormatVersion) throw Error("unknown patch format version");
  PatchHeader p;
  uint8_t kind = static_cast<uint8_t>(h[8]);
  if (kind < 1 || kind > 3) throw Error("unknown patch kind");
  p.kind = static_cast<PatchKind>(kind);
  for (int i = 9; i < 16; ++i)
    if (h[i] != 0) throw Error("patch header damaged");
  p.old_size = get_u64(h.data() + 16);
  p.new_size = get_u64(h.data() + 24);
  uint64_t body = patch_size - kPatchHeaderSize, sum = 0;
  for (int i = 0; i < 3; ++i) {
    p.lengths[i] = get_u64(h.data() + 32 + 8 * i);
    // Each length is compared with what is left instead of being added first, so huge values
    // cannot wrap the sum. For example, with a body of 100 and lengths 60 then 50, the second
    // length fails because 50 > 40.
    if (p.lengths[i] > body - sum) throw Error("patch truncated");
    sum += p.lengths[i];
  }
  if (sum != body) throw Error("patch has trailing data");
  if (get_u64(h.data() + 56) != 0) throw Error("patch header damaged");
  // A zstd patch is one frame, so any length beyond the first marks the header as damaged.
  if (p.kind == PatchKind::kZstd && (p.lengths[1] || p.lengths[2])) throw Error("patch header damaged");
  return p;
}

namespace {

// The difference stream of either difference kind, read a piece at a time.
class DifferenceReader {
 public:
  // The plain kind is one zstd stream. The sparse kind starts with three u64 lengths that must
  // fill the region exactly before the three readers are set up.
  DifferenceReader(const PatchHeader& h, const File& patch, uint64_t at, unsigned wlog) {
    const uint64_t length = h.lengths[1];
    if (h.kind == PatchKind::kDiff) {
      plain_.emplace(patch, at, length, wlog);
      return;
    }
    char head[24];
    if (length < sizeof head || patch.read_at(at, head, sizeof head) != sizeof head)
      throw Error("patch difference region damaged");
    uint64_t lengths[3] = {get_u64(head), get_u64(head + 8), get_u64(head + 16)};
    uint64_t left = length - sizeof head, from = at + sizeof head;
    for (int i = 0; i < 3; ++i) {
      if (lengths[i] > left) throw Error("patch difference region damaged");
      left -= lengths[i];
    }
    if (left) throw Error("patch difference region damaged");
    zeros_.emplace(patch, from, lengths[0], wlog);
    runs_.emplace(patch, from + lengths[0], lengths[1], wlog);
    bytes_.emplace(patch, from + lengths[0] + lengths[1], lengths[2], wlog);
  }

  // In the sparse form, each call resumes the pending zero run and then the pending byte run, and
  // takes the next pair of runs from the streams when both are used up. Once the runs end, every
  // byte that remains is zero, matching the trailing zeros the writer dropped.
  void read_exact(char* out, size_t len) {
    if (plain_) return plain_->read_exact(out, len, "difference stream");
    while (len) {
      if (!zero_left_ && !bytes_left_ && !next_run()) {  // zeros to the end
        std::memset(out, 0, len);
        return;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, zero_left_));
      std::memset(out, 0, n);
      zero_left_ -= n;
      // Bytes from a run are taken only after its zeros are used up and only if the caller still
      // wants more. A byte run can span several calls.
      if (!zero_left_ && n < len) {
        size_t m = static_cast<size_t>(std::min<uint64_t>(len - n, bytes_left_));
        bytes_->read_exact(out + n, m, "difference stream");
        bytes_left_ -= m;
        n += m;
      }
      out += n;
      len -= n;
    }
  }

  bool at_end() {
    if (plain_) return plain_->at_end();
    return !bytes_left_ && zeros_->at_end() && runs_->at_end() && bytes_->at_end();
  }

 private:
  // The next run of zeros and of bytes; false when there is none.
  bool next_run() {
    char first;
    if (zeros_->read_some(&first, 1) == 0) return false;
    zero_left_ = read_leb128(*zeros_, first);
    runs_->read_exact(&first, 1, "difference stream");
    bytes_left_ = read_leb128(*runs_, first);
    // The writer never records an empty byte run, so a zero length marks the region as damaged. A
    // zero run of length 0 is allowed, because a difference can start with a nonzero byte.
    if (!bytes_left_) throw Error("patch difference region damaged");
    return true;
  }
  static uint64_t read_leb128(ZstdReader& r, char c) {
    uint64_t v = 0;
    // At most ten bytes are read, covering shifts 0 through 63. A continuation bit on the tenth
    // byte is refused as damage.
    for (int shift = 0; shift < 64; shift += 7) {
      v |= static_cast<uint64_t>(static_cast<uint8_t>(c) & 0x7f) << shift;
      if (!(static_cast<uint8_t>(c) & 0x80)) return v;
      r.read_exact(&c, 1, "difference stream");
    }
    throw Error("patch difference region damaged");
  }

  std::optional<ZstdReader> plain_, zeros_, runs_, bytes_;
  uint64_t zero_left_ = 0, bytes_left_ = 0;
};

// How much output an applied difference patch writes between letting go of
// the old file's pages: what bounds its resident memory for a large file.
constexpr uint64_t kReleaseOldPagesEvery = uint64_t{32} << 20;

// The control stream drives the loop: each triple adds `add` difference bytes to the old file at
// old_pos, copies `copy` bytes from the extra stream, then moves old_pos by add plus seek. Every
// value is range-checked before use.
void apply_diff(const PatchHeader& h, const MappedFile& old_file, const File& patch, OutputFile& out,
                const ApplyLimits& limits) {
  const std::string_view old = old_file.data();
  // The streams were compressed with the level's own window, at most 8 MiB.
  unsigned wlog = std::min(limits.max_window_log, 27u);
  uint64_t at = kPatchHeaderSize;
  ZstdReader ctrl(patch, at, h.lengths[0], wlog);
  DifferenceReader diff(h, patch, at + h.lengths[0], wlog);
  ZstdReader extra(patch, at + h.lengths[0] + h.lengths[1], h.lengths[2], wlog);
  const uint64_t old_size = old.size();
  uint64_t old_pos = 0;
  std::string buf(size_t{1} << 16, '\0');
  uint64_t released_at = 0;
  while (out.written() < h.new_size) {
    char triple[24];
    ctrl.read_exact(triple, sizeof triple, "control stream");
    int64_t add = static_cast<int64_t>(get_u64(triple));
    int64_t copy = static_cast<int64_t>(get_u64(triple + 8));
    int64_t seek = static_cast<int64_t>(get_u64(triple + 16));
    uint64_t left = h.new_size - out.written();
    // Comparing copy with left - add, rather than add + copy with left, keeps huge values from
    // overflowing. The result can never grow past new_size.
    if (add < 0 || copy < 0 || static_cast<uint64_t>(add) > left ||
        static_cast<uint64_t>(copy) > left - static_cast<uint64_t>(add))
      throw Error("patch control data out of range");
    if (static_cast<uint64_t>(add) > old_size || old_pos > old_size - static_cast<uint64_t>(add))
      throw Error("patch reads outside the old file");
    for (uint64_t done = 0; done < static_cast<uint64_t>(add);) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), add - done));
      diff.read_exact(buf.data(), n);
      const char* o = old.data() + old_pos + done;
      // The inverse of the subtraction in make_diff_patch, taken modulo 256.
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] + o[i]);
      out.write(buf.data(), n);
      done += n;
      // The old file's pages are released after every 32 MiB of output, which bounds resident
      // memory for a large old file.
      if (out.written() - released_at >= kReleaseOldPagesEvery) {
        old_file.release_pages();
        released_at = out.written();
      }
    }
    for (uint64_t done = 0; done < static_cast<uint64_t>(copy);) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), copy - done));
      extra.read_exact(buf.data(), n, "extra stream");
      out.write(buf.data(), n);
      done += n;
    }
    // The next add starts here; it is checked against the old file then.
    if (seek < -static_cast<int64_t>(old_size) - add || seek > static_cast<int64_t>(old_size))
      throw Error("patch seeks outside the old file");
    int64_t next = static_cast<int64_t>(old_pos) + add + seek;
    if (next < 0 || static_cast<uint64_t>(next) > old_size) throw Error("patch seeks outside the old file");
    old_pos = static_cast<uint64_t>(next);
  }
  // Every stream must be used up exactly, so a patch with leftover data is refused even though its
  // output is complete.
  if (!ctrl.at_end() || !diff.at_end() || !extra.at_end()) throw Error("patch has data left over");
}

void apply_zstd(const PatchHeader& h, std::string_view old, const File& patch, OutputFile& out,
                const ApplyLimits& limits) {
  char head[ZSTD_FRAMEHEADERSIZE_MAX];
  // Only enough bytes for a frame header are read, and no more than the stream holds.
  size_t n = patch.read_at(kPatchHeaderSize, head, std::min<uint64_t>(sizeof head, h.lengths[0]));
  ZSTD_frameHeader fh;
  if (ZSTD_getFrameHeader(&fh, head, n) != 0) throw Error("patch frame header damaged");
  // The window is checked from the header before any decoding, and a patch that is too large is
  // refused with PatchRefused rather than a damage Error.
  if (fh.windowSize > (uint64_t{1} << limits.max_window_log))
    throw PatchRefused("patch needs a " + std::to_string(fh.windowSize >> 20) + " MiB window");
  // The old data is handed to the reader along with the window limit that was just checked.
  ZstdReader reader(patch, kPatchHeaderSize, h.lengths[0], limits.max_window_log, old);
  std::string buf(size_t{1} << 17, '\0');
  for (;;) {
    size_t got = reader.read_some(buf.data(), buf.size());
    if (!got) break;
    out.write(buf.data(), got);
  }
}

}  // namespace

void apply_patch(const std::string& old_path, const std::string& patch_path,
                 const std::string& out_path, const ApplyLimits& limits) {
  uint64_t patch_size = 0;
  File patch = File::open_read(patch_path, &patch_size);
  char head[kPatchHeaderSize];
  size_t n = patch.read_at(0, head, sizeof head);
  // The header is parsed and limited before the old file is mapped or the output is created.
  PatchHeader h = parse_patch_header(std::string_view(head, n), patch_size);
  if (h.new_size > limits.max_output) throw PatchRefused("patch result larger than allowed");
  MappedFile old(old_path);
  // The old file's size must match the header exactly, which catches a patch applied to the wrong
  // file.
  if (old.size() != h.old_size) throw Error("patch made for another file");
  OutputFile out(out_path, h.new_size);
  if (h.kind != PatchKind::kZstd) apply_diff(h, old, patch, out, limits);
  else apply_zstd(h, old.data(), patch, out, limits);
  // A stream that ends early writes less than announced, and that is caught here before finish.
  if (out.written() != h.new_size) throw Error("patch result shorter than announced");
  out.finish();
}

}  // namespace tesmor::delta
