#include "zip/zip_writer.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/fs.h"
#include "zip/zip_format.h"

namespace tesmor::zip {

namespace {

constexpr size_t kChunk = 1 << 20;
// A member's compressed data stays in memory up to this size; beyond it (or
// beyond the shared budget) it goes to an unlinked temporary file.
constexpr size_t kMemberMemoryCap = 8 << 20;

// Compressed data of one member, in memory or in a temporary file.
class Spool {
 public:
  Spool(std::string dir, std::atomic<uint64_t>* in_memory, uint64_t budget)
      : dir_(std::move(dir)), in_memory_(in_memory), budget_(budget) {}
  ~Spool() { release_memory(); }

  void append(const char* data, size_t len) {
    if (!spilled()) {
      bool fits = mem_.size() + len <= kMemberMemoryCap &&
                  in_memory_->fetch_add(len) + len <= budget_;
      if (fits) {
        mem_.append(data, len);
        charged_ += len;
        return;
      }
      if (mem_.size() + len <= kMemberMemoryCap) in_memory_->fetch_sub(len);
      spill();
    }
    file_.write_all(data, len);
    size_ += len;
  }

  uint64_t size() const { return spilled() ? size_ : mem_.size(); }

  // Copies the data to out at its current position.
  void copy_to(File& out) {
    if (!spilled()) {
      out.write_all(mem_);
      return;
    }
    file_.seek(0);
    std::string buf(kChunk, '\0');
    for (;;) {
      size_t n = file_.read(buf.data(), buf.size());
      out.write_all(buf.data(), n);
      if (n < buf.size()) break;  // read() only stops short at the end
    }
  }

  bool spilled() const { return file_.fd() >= 0; }

  void release_memory() {
    if (charged_) in_memory_->fetch_sub(charged_);
    charged_ = 0;
    std::string().swap(mem_);
  }

 private:
  void spill() {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string tmpl = path_join(dir_, ".zip-spool-XXXXXX");
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) throw_os_error(tmpl);
      ::unlink(tmpl.c_str());
    }
    file_ = File(fd, dir_);
    file_.write_all(mem_);
    size_ = mem_.size();
    release_memory();
  }

  std::string dir_;
  std::atomic<uint64_t>* in_memory_;
  uint64_t budget_;
  std::string mem_;
  uint64_t charged_ = 0;
  File file_;  // the spill file, once memory ran out
  uint64_t size_ = 0;
};

// Python's zipfile writes these two version bytes before the properties.
constexpr unsigned char kLzmaSdkVersion[2] = {9, 4};

struct Job {
  uint32_t crc = 0;
  uint64_t usize = 0;
  uint32_t mode = 0;
  time_t mtime = 0;
  std::unique_ptr<Spool> data;
  std::exception_ptr error;
  bool done = false;
};

// Whether a file looks incompressible: three samples (start, middle, end)
// each close to 8 bits of entropy per byte, as compressed or encrypted data
// are. Such members are coded in LZMA's fast mode: the output is as large
// either way, while the normal mode spends most of its time searching for
// matches that are not there.
bool looks_incompressible(const File& in, uint64_t size) {
  constexpr size_t kSample = 32 << 10;
  if (size < 8 * kSample) return false;
  std::string buf(kSample, '\0');
  for (uint64_t offset : {uint64_t{0}, size / 2, size - kSample}) {
    if (in.read_at(offset, buf.data(), kSample) != kSample) return false;
    size_t counts[256] = {};
    for (unsigned char c : buf) ++counts[c];
    double bits = 0;
    for (size_t c : counts)
      if (c) {
        double p = static_cast<double>(c) / kSample;
        bits -= p * std::log2(p);
      }
    if (bits < 7.9) return false;
  }
  return true;
}

// strm is the worker's encoder: initialising it again for the next member
// reuses its match-finder memory instead of allocating it anew.
void compress_member(const ZipMember& m, uint32_t preset, lzma_stream& strm, Job& job,
                     std::atomic<uint64_t>& bytes_read) {
  File in = File::open_read(m.path);
  struct stat st;
  if (::fstat(in.fd(), &st) != 0) throw_os_error(m.path);
  job.mode = st.st_mode;
  job.mtime = st.st_mtime;

  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) throw Error("unsupported LZMA preset");
  if (looks_incompressible(in, static_cast<uint64_t>(st.st_size))) {
    lzma_lzma_preset(&opt, 0);
    opt.mf = LZMA_MF_HC4;
    opt.depth = 1;
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  unsigned char props[5];
  if (lzma_properties_encode(filters, props) != LZMA_OK) throw Error("LZMA properties error");
  std::string head(reinterpret_cast<const char*>(kLzmaSdkVersion), 2);
  put16(head, sizeof props);
  head.append(reinterpret_cast<const char*>(props), sizeof props);
  job.data->append(head.data(), head.size());

  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) throw Error("LZMA encoder error");
  std::string inbuf(kChunk, '\0'), outbuf(kChunk, '\0');
  uLong crc = crc32(0, nullptr, 0);
  bool eof = false;
  while (true) {
    if (strm.avail_in == 0 && !eof) {
      size_t n = in.read(inbuf.data(), inbuf.size());
      if (n == 0) {
        eof = true;
      } else {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(inbuf.data()), static_cast<uInt>(n));
        job.usize += n;
        bytes_read += n;
        strm.next_in = reinterpret_cast<const uint8_t*>(inbuf.data());
        strm.avail_in = n;
      }
    }
    strm.next_out = reinterpret_cast<uint8_t*>(outbuf.data());
    strm.avail_out = outbuf.size();
    lzma_ret r = lzma_code(&strm, eof ? LZMA_FINISH : LZMA_RUN);
    size_t produced = outbuf.size() - strm.avail_out;
    if (produced) job.data->append(outbuf.data(), produced);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw Error("LZMA compression failed for " + m.path);
  }
  job.crc = static_cast<uint32_t>(crc);
}

void dos_time(time_t t, uint16_t* date, uint16_t* time_of_day) {
  struct tm tm;
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) {  // before 1980: the earliest time a ZIP can hold
    tm = {};
    tm.tm_year = 80;
    tm.tm_mday = 1;
  }
  *date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *time_of_day = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

bool is_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Runs the compression jobs on worker threads, at most `window` members ahead
// of the one being written.
class Pipeline {
 public:
  Pipeline(const std::vector<ZipMember>& members, const ZipOptions& opt, const std::string& dir)
      : members_(members), opt_(opt), dir_(dir), jobs_(members.size()) {
    unsigned n = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
    n = static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(1, members.size())));
    window_ = std::max<size_t>(64, 8 * n);
    sizes_.reserve(members.size());
    for (const ZipMember& m : members) {
      struct stat st;
      sizes_.push_back(::stat(m.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
      total_ += sizes_.back();
    }
    started_.assign(members.size(), false);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Waits for member i; rethrows its error. Meanwhile the bytes read so far
  // are reported every 100 ms (a large member takes a while).
  Job& wait(size_t i) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return jobs_[i].done; })) {
      if (!opt_.bytes_progress) continue;
      lk.unlock();
      opt_.bytes_progress(bytes_read_.load(), total_);
      lk.lock();
    }
    if (jobs_[i].error) std::rethrow_exception(jobs_[i].error);
    return jobs_[i];
  }

  // Member i has been written: frees it and lets the workers move on.
  void written(size_t i) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      jobs_[i].data.reset();
      written_ = i + 1;
    }
    cv_.notify_all();
  }

 private:
  void work() {
    lzma_stream strm = LZMA_STREAM_INIT;
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || (next_ < jobs_.size() && next_ < written_ + window_); });
        if (stop_) return;
        i = pick();
        jobs_[i].data = std::make_unique<Spool>(dir_, &in_memory_, opt_.memory_budget);
      }
      Job& job = jobs_[i];
      try {
        compress_member(members_[i], opt_.preset, strm, job, bytes_read_);
      } catch (...) {
        job.error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        job.done = true;
      }
      cv_.notify_all();
    }
  }

  // The largest member not yet started within the window, so the big ones
  // do not end up alone on one thread at the end. next_ is the first member
  // not yet started.
  size_t pick() {
    size_t end = std::min(jobs_.size(), written_ + window_);
    size_t best = next_;
    for (size_t j = next_; j < end; ++j)
      if (!started_[j] && sizes_[j] > sizes_[best]) best = j;
    started_[best] = true;
    while (next_ < jobs_.size() && started_[next_]) ++next_;
    return best;
  }

  const std::vector<ZipMember>& members_;
  const ZipOptions& opt_;
  std::string dir_;
  std::vector<Job> jobs_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0, written_ = 0, window_ = 64;
  std::vector<uint64_t> sizes_;
  std::vector<bool> started_;
  bool stop_ = false;
  std::atomic<uint64_t> in_memory_{0};
  std::atomic<uint64_t> bytes_read_{0};
  uint64_t total_ = 0;

 public:
  uint64_t total() const { return total_; }
  uint64_t bytes_read() const { return bytes_read_.load(); }
};

struct CentralEntry {
  std::string name;
  uint16_t flags, date, time;
  uint32_t crc, mode;
  uint64_t usize, csize, offset;
};

// The fields the local and the central header share, from "version needed
// to extract" to the name length.
void put_shared_fields(std::string& out, const CentralEntry& e, bool csize64, bool usize64) {
  put16(out, kVersionLzma);
  put16(out, e.flags);
  put16(out, kMethodLzma);
  put16(out, e.time);
  put16(out, e.date);
  put32(out, e.crc);
  put32(out, csize64 ? kMax32 : static_cast<uint32_t>(e.csize));
  put32(out, usize64 ? kMax32 : static_cast<uint32_t>(e.usize));
  put16(out, static_cast<uint16_t>(e.name.size()));
}

std::string central_record(const CentralEntry& e, bool force64) {
  bool u64 = force64 || e.usize >= kMax32;
  bool c64 = force64 || e.csize >= kMax32;
  bool o64 = force64 || e.offset >= kMax32;
  std::string extra;
  if (u64 || c64 || o64) {
    std::string body;
    if (u64) put64(body, e.usize);
    if (c64) put64(body, e.csize);
    if (o64) put64(body, e.offset);
    put16(extra, kZip64ExtraId);
    put16(extra, static_cast<uint16_t>(body.size()));
    extra += body;
  }
  std::string r;
  put32(r, kCentralSig);
  put16(r, kVersionUnix | kVersionLzma);
  put_shared_fields(r, e, c64, u64);
  put16(r, static_cast<uint16_t>(extra.size()));
  put16(r, 0);  // comment
  put16(r, 0);  // disk
  put16(r, 0);  // internal attributes
  put32(r, (e.mode & 0xFFFF) << 16);
  put32(r, o64 ? kMax32 : static_cast<uint32_t>(e.offset));
  r += e.name;
  r += extra;
  return r;
}

std::string end_records(uint64_t count, uint64_t cd_offset, uint64_t cd_size, bool force64) {
  std::string r;
  bool need64 = force64 || count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
  if (need64) {
    uint64_t rec_offset = cd_offset + cd_size;
    put32(r, kEnd64Sig);
    put64(r, 44);
    put16(r, kVersionUnix | kVersionLzma);
    put16(r, 45);
    put32(r, 0);
    put32(r, 0);
    put64(r, count);
    put64(r, count);
    put64(r, cd_size);
    put64(r, cd_offset);
    put32(r, kLocator64Sig);
    put32(r, 0);
    put64(r, rec_offset);
    put32(r, 1);
  }
  put32(r, kEndSig);
  put16(r, 0);
  put16(r, 0);
  put16(r, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  put16(r, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  put32(r, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  put32(r, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, kMax32)));
  put16(r, 0);
  return r;
}

void write_archive(File& out, const std::vector<ZipMember>& members, const ZipOptions& opt,
                   const std::string& dir) {
  for (const ZipMember& m : members)
    if (m.name.size() > kMax16) throw Error("member name too long: " + m.name);
  std::vector<CentralEntry> central;
  central.reserve(members.size());
  uint64_t offset = 0, packed = 0;
  Pipeline pipe(members, opt, dir);
  for (size_t i = 0; i < members.size(); ++i) {
    Job& job = pipe.wait(i);
    CentralEntry e;
    e.name = members[i].name;
    e.flags = kFlagLzmaEos | (is_ascii(e.name) ? 0 : kFlagUtf8);
    dos_time(job.mtime, &e.date, &e.time);
    e.crc = job.crc;
    e.mode = job.mode;
    e.usize = job.usize;
    e.csize = job.data->size();
    e.offset = offset;
    bool zip64 = opt.force_zip64 || e.usize >= kMax32 || e.csize >= kMax32;
    std::string h;
    put32(h, kLocalSig);
    put_shared_fields(h, e, zip64, zip64);
    put16(h, zip64 ? 20 : 0);
    h += e.name;
    if (zip64) {
      put16(h, kZip64ExtraId);
      put16(h, 16);
      put64(h, e.usize);
      put64(h, e.csize);
    }
    out.write_all(h);
    job.data->copy_to(out);
    offset += h.size() + e.csize;
    packed += e.usize;
    central.push_back(std::move(e));
    pipe.written(i);
    if (opt.progress) opt.progress(i + 1, packed);
    if (opt.bytes_progress) opt.bytes_progress(std::max(pipe.bytes_read(), packed), pipe.total());
  }
  std::string cd;
  for (const CentralEntry& e : central) cd += central_record(e, opt.force_zip64);
  out.write_all(cd);
  out.write_all(end_records(central.size(), offset, cd.size(), opt.force_zip64));
}

}  // namespace

void write_zip(const std::string& archive_path, const std::vector<ZipMember>& members,
               const ZipOptions& options) {
  std::string dir = dir_name(absolute_path(archive_path));
  std::string part = archive_path + ".part";
  File out = File::open_write(part);
  try {
    write_archive(out, members, options, dir);
    out.close();
  } catch (...) {
    out = File();
    ::unlink(part.c_str());
    throw;
  }
  if (::rename(part.c_str(), archive_path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    throw_os_error(err, archive_path);
  }
}

}  // namespace tesmor::zip
