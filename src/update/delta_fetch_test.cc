// The compressed blocks of a large file against a connection that drops
// mid-range and a staged copy that an exit cut off.
#include "update/delta_fetch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/sha256.h"
#include "delta/compress.h"

namespace tesmor::update {
namespace {

constexpr uint64_t kMiB = 1048576;

// Serves one object by byte ranges; drop_after, when set, cuts the next
// answer off after that many body bytes (once).
class RangeStore : public http::HttpClient {
 public:
  std::string object;
  std::vector<std::string> ranges;  // the Range header of every request
  std::optional<size_t> drop_after;

  http::Response perform(const http::Request& req, const http::BodySink& sink,
                         const http::HeadersSeen& on_headers) override {
    std::string range;
    for (auto& [k, v] : req.headers)
      if (k == "Range") range = v;
    ranges.push_back(range);
    unsigned long long a = 0, b = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b) != 2 || b >= object.size())
      throw Error("unexpected request " + range);
    http::Response r;
    r.status = 206;
    r.headers = {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                       std::to_string(object.size())}};
    if (on_headers) on_headers(r);
    std::string body = object.substr(a, b - a + 1);
    if (drop_after) {
      size_t n = *drop_after;
      drop_after.reset();
      sink(body.data(), n);
      throw http::HttpError(http::ErrorKind::kOs, "ConnectionResetError", "connection reset by peer");
    }
    sink(body.data(), body.size());
    return r;
  }
};

class CompressedBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("delta_fetch_test_");
    make_dirs(dir_ + "/app");
    make_dirs(dir_ + "/stage");
    // Compressible, like code: 9 blocks, of which 0, 5 and 6 change.
    old_.resize(9 * kMiB);
    for (size_t i = 0; i < old_.size(); ++i) old_[i] = static_cast<char>((i * 2654435761u >> 13) & 0x3f);
    new_ = old_;
    for (uint64_t b : {0, 5, 6})
      for (size_t i = 0; i < 1000; ++i) new_[b * kMiB + i * 97] ^= 0x40;
    write_file(dir_ + "/app/big.bin", old_);
    write_file(dir_ + "/new.bin", new_);
    delta::CompressedInfo info = delta::compress_file(dir_ + "/new.bin", dir_ + "/new.zst", 3);
    store_.object = read_file(dir_ + "/new.zst");
    frames_ = info.frames;
    delta::CompressedRef ref{"delta/new.zst", info.size, info.frames};
    source_.index.files["big.bin"].compressed = ref;
    source_.area_url = "http://cdn.test/u/";
    source_.work_dir = dir_ + "/cheaper";
    item_.path = "big.bin";
    item_.has_blocks = true;
    item_.blocks = {0, 5, 6};
    item_.block_size = kMiB;
    item_.size = new_.size();
    item_.sha256 = sha256_file_hex(dir_ + "/new.bin");
  }
  void TearDown() override { remove_tree_noexcept(dir_); }

  bool fetch(const DownloadItem& item) {
    Transport t(store_, {[this] { return clock_; }, [this](double s) { clock_ += s; }});
    return fetch_cheaper(item, dir_ + "/app", dest(), source_, t, [this](uint64_t n) { moved_ += n; });
  }
  std::string dest() const { return dir_ + "/stage/big.bin"; }
  std::string range(uint64_t first, uint64_t last) const {
    std::vector<uint64_t> at = delta::frame_offsets(frames_);
    return "bytes=" + std::to_string(at[first]) + "-" + std::to_string(at[last + 1] - 1);
  }

  std::string dir_, old_, new_;
  std::vector<uint64_t> frames_;
  RangeStore store_;
  DeltaSource source_;
  DownloadItem item_;
  double clock_ = 0;
  uint64_t moved_ = 0;
};

TEST_F(CompressedBlocksTest, ARangeCutOffMidWayIsAskedForAgain) {
  store_.drop_after = frames_[0] / 2;
  ASSERT_TRUE(fetch(item_));
  EXPECT_EQ(read_file(dest()), new_);
  EXPECT_EQ(store_.ranges, (std::vector<std::string>{range(0, 0), range(0, 0), range(5, 6)}));
}

TEST_F(CompressedBlocksTest, AStagedCopyCutOffByAnExitGetsOnlyTheBlocksItLacks) {
  // What the earlier start left: the installed copy with block 0 in place
  // and half of block 5.
  std::string staged = old_;
  staged.replace(0, kMiB, new_, 0, kMiB);
  staged.replace(5 * kMiB, kMiB / 2, new_, 5 * kMiB, kMiB / 2);
  write_file(dest(), staged);
  DownloadItem rest = item_;
  rest.blocks = {5, 6};
  // The installed copy is gone meanwhile: the staged one is all it needs.
  ::unlink((dir_ + "/app/big.bin").c_str());
  ASSERT_TRUE(fetch(rest));
  EXPECT_EQ(read_file(dest()), new_);
  EXPECT_EQ(store_.ranges, (std::vector<std::string>{range(5, 6)}));
  EXPECT_EQ(moved_, frames_[5] + frames_[6]);
}

}  // namespace
}  // namespace tesmor::update
