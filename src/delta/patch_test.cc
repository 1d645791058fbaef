#include "delta/patch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "core/fs.h"
#include "core/sha256.h"
#include "delta/compress.h"
#include "delta/zstd_io.h"

namespace tesmor::delta {
namespace {

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("delta-test-"); }
  void TearDown() override { remove_tree_noexcept(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Applies patch to old and returns the result.
  std::string apply(const std::string& old, const std::string& patch, const ApplyLimits& limits = {}) {
    write_file(path("old"), old);
    write_file(path("patch"), patch);
    apply_patch(path("old"), path("patch"), path("out"), limits);
    return read_file(path("out"));
  }

  // Two builds of a small C program, the second with one more function
  // placed before the others so that the code after it moves and every call
  // and address in it changes; empty when there is no C compiler.
  std::pair<std::string, std::string> compiled_pair() {
    const char* body =
        "#include <stdio.h>\n#include <string.h>\n"
        "%s\n"
        "static int work(const char* s) { int h = 0; for (; *s; ++s) h = h * 31 + *s; return h; }\n"
        "int table[64] = {1, 2, 3, 4, 5, 6, 7, 8};\n"
        "int main(int argc, char** argv) {\n"
        "  for (int i = 0; i < argc; ++i) printf(\"%%s %%d %%zu\\n\", argv[i], work(argv[i]), strlen(argv[i]));\n"
        "  return table[argc %% 8];\n}\n";
    std::string a = body, b = body;
    char buf[2048];
    std::snprintf(buf, sizeof buf, body, "");
    write_file(path("a.c"), buf);
    std::snprintf(buf, sizeof buf, body,
                  "int extra(int x) { return x * 7 + 3; }\nint more(int y) { return extra(y) - y; }\n");
    write_file(path("b.c"), buf);
    std::string cmd = "cc -O2 -o " + path("a") + " " + path("a.c") + " && cc -O2 -o " + path("b") +
                      " " + path("b.c");
    if (std::system(cmd.c_str()) != 0) return {};
    return {read_file(path("a")), read_file(path("b"))};
  }

  std::string dir_;
};

// Every kind of change, through both differs: the result is the new file
// byte for byte, and a small change makes a small patch.
TEST_F(PatchTest, RoundTrips) {
  const std::string base = random_bytes(1 << 20, 1);
  std::string small_edit = base;
  small_edit[1000] ^= 1;
  small_edit[500000] ^= 0x40;
  std::string shifted = base.substr(0, 4096) + random_bytes(65536, 2) + base.substr(4096);
  auto [prog_a, prog_b] = compiled_pair();
  struct Case {
    const char* name;
    std::string old_data, new_data;
    size_t max_diff_patch;  // 0: no bound
  } cases[] = {
      {"empty to empty", "", "", 0},
      {"empty to data", "", random_bytes(5000, 3), 0},
      {"data to empty", random_bytes(5000, 4), "", 0},
      {"unrelated", random_bytes(100000, 5), random_bytes(120000, 6), 0},
      {"two bytes changed", base, small_edit, 2000},
      {"64 KiB inserted near the start", base, shifted, 70000},
      {"one byte file", "a", "b", 0},
      {"relinked program", prog_a, prog_b, prog_b.size() / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.new_data.empty() && std::string(c.name) == "relinked program") continue;  // no compiler
    std::string d = make_diff_patch(c.old_data, c.new_data);
    EXPECT_EQ(apply(c.old_data, d), c.new_data);
    // A few changed bytes in a long match: the sparse form of the
    // difference stream is the smaller one.
    if (std::string(c.name) == "two bytes changed") EXPECT_EQ(patch_kind(d), PatchKind::kSparseDiff);
    if (c.max_diff_patch) EXPECT_LT(d.size(), c.max_diff_patch);
    std::string z = make_zstd_patch(c.old_data, c.new_data, 3);
    EXPECT_EQ(apply(c.old_data, z), c.new_data);
  }
}

// A patch that was cut short or damaged anywhere ends in an error or in a
// file that is not the new one (which the caller's hash check refuses):
// never a crash or a read outside the old file.
TEST_F(PatchTest, DamagedPatchesFailCleanly) {
  const std::string old_data = random_bytes(200000, 7);
  std::string replaced = old_data.substr(0, 50000) + random_bytes(3000, 8) + old_data.substr(60000);
  std::string sparse = old_data;  // a changed byte every 997: the sparse difference form
  for (size_t i = 100; i < sparse.size(); i += 997) sparse[i] ^= 0x11;
  const std::string sparse_patch = make_diff_patch(old_data, sparse);
  ASSERT_EQ(patch_kind(sparse_patch), PatchKind::kSparseDiff);
  for (auto [new_data, patch] : std::vector<std::pair<std::string, std::string>>{
           {replaced, make_diff_patch(old_data, replaced)}, {sparse, sparse_patch},
           {replaced, make_zstd_patch(old_data, replaced, 3)}}) {
    for (size_t cut : {size_t{0}, size_t{10}, kPatchHeaderSize - 1, kPatchHeaderSize, patch.size() / 2,
                       patch.size() - 1})
      EXPECT_THROW(apply(old_data, patch.substr(0, cut)), Error) << cut;
    EXPECT_THROW(apply(old_data, patch + "x"), Error);
    EXPECT_THROW(apply(old_data.substr(1), patch), Error);  // another base
    std::mt19937 rng(9);
    for (int i = 0; i < 300; ++i) {
      std::string bad = patch;
      int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      try {
        EXPECT_NE(apply(old_data, bad), new_data);
      } catch (const Error&) {
      }
    }
  }
}

// Header fields an attacker controls: sizes beyond the limits, control
// triples that point outside the old file.
TEST_F(PatchTest, HostileHeadersAndControlData) {
  const std::string old_data = random_bytes(4096, 10), new_data = random_bytes(4096, 11);
  std::string patch = make_zstd_patch(old_data, new_data, 3);
  ApplyLimits small;
  small.max_window_log = 11;  // the patch needs a 4 KiB window
  EXPECT_THROW(apply(old_data, patch, small), PatchRefused);
  small = {};
  small.max_output = 100;
  EXPECT_THROW(apply(old_data, patch, small), PatchRefused);

  // A hand-made patch whose control data reads past the old file.
  auto u64 = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  struct Triple {
    int64_t add, copy, seek;
  } hostile[] = {{5000, 0, 0}, {-1, 10, 0}, {10, 0, INT64_MIN}, {10, 0, INT64_MAX}, {0, 1 << 20, 0}};
  for (const Triple& t : hostile) {
    std::string ctrl = u64(t.add) + u64(t.copy) + u64(t.seek);
    std::string c = zstd_compress(ctrl, 3), d = zstd_compress(std::string(5000, '\0'), 3),
                e = zstd_compress(std::string(5000, 'x'), 3);
    std::string p = std::string("TSMRPAT\x01\x01", 9) + std::string(7, '\0') + u64(old_data.size()) +
                    u64(5000) + u64(c.size()) + u64(d.size()) + u64(e.size()) + u64(0) + c + d + e;
    EXPECT_THROW(apply(old_data, p), Error) << t.add << " " << t.copy << " " << t.seek;
  }
}

// Making a patch between files that differ all through gives up cleanly
// when it runs past its work, time or memory budget; files that share most
// of their bytes stay well within the default one.
TEST_F(PatchTest, MakingStaysWithinItsBudget) {
  const std::string old_data = random_bytes(3 << 20, 13), new_data = random_bytes(3 << 20, 14);
  struct Case {
    const char* name;
    DiffBudget budget;
  };
  Case cases[] = {
      {"work", {.work_per_byte = 4, .min_work = 0}},
      {"time", {.cpu_seconds = 1e-6}},
      {"memory", {.max_memory = 1 << 20}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t used = 0;
    c.budget.work_used = &used;
    EXPECT_THROW(make_diff_patch(old_data, new_data, c.budget), BudgetExceeded);
    if (std::string(c.name) == "work") {
      EXPECT_GT(used, 4 * (old_data.size() + new_data.size()));
      EXPECT_LT(used, 5 * (old_data.size() + new_data.size()));
    }
  }
  // A shift near the start and a few changed bytes: a few steps per byte.
  std::string shifted = old_data.substr(0, 1000) + random_bytes(5000, 15) + old_data.substr(1000);
  for (size_t at = 100000; at < shifted.size(); at += 300000) shifted[at] ^= 1;
  uint64_t used = 0;
  DiffBudget budget;
  budget.work_used = &used;
  std::string patch = make_diff_patch(old_data, shifted, budget);
  EXPECT_EQ(apply(old_data, patch), shifted);
  EXPECT_LT(used, 10 * (old_data.size() + shifted.size()));
  // zstd's patch mode is not made with a window past the limit.
  EXPECT_THROW(make_zstd_patch(old_data, new_data, 3, 21), BudgetExceeded);
}

long peak_resident_kb() {
  std::string status = read_file("/proc/self/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Applying a patch that reads all of a large old file keeps only the pages
// read lately resident, not the whole file (a 220 MB executable is patched
// inside the application's own start-up).
TEST_F(PatchTest, ApplyingKeepsTheOldFileMostlyOutOfMemory) {
  const uint64_t size = uint64_t{128} << 20;
  {
    std::string old_data(size, '\0');
    for (uint64_t i = 0; i < size; ++i) old_data[i] = static_cast<char>(i * 2654435761u >> 13);
    write_file(path("old"), old_data);
  }
  auto u64 = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  // One add over the whole old file with no differences: the result is the old file.
  std::string c = zstd_compress(u64(size) + u64(0) + u64(0), 3), d = zstd_compress(std::string(size, '\0'), 3),
              e = zstd_compress("", 3);
  write_file(path("patch"), std::string("TSMRPAT\x01\x01", 9) + std::string(7, '\0') + u64(size) + u64(size) +
                                u64(c.size()) + u64(d.size()) + u64(e.size()) + u64(0) + c + d + e);
  d.clear();
  d.shrink_to_fit();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long before = peak_resident_kb();
    try {
      apply_patch(path("old"), path("patch"), path("out"));
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(peak_resident_kb() - before < 64 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the applying process grew by 64 MiB or more";
  EXPECT_EQ(file_size(path("out")), size);
  EXPECT_EQ(sha256_file_hex(path("out")), sha256_file_hex(path("old")));
}

class CompressTest : public PatchTest {};

// Small files are one frame, large ones a frame per block that can be
// decompressed alone at the offsets the frame sizes give.
TEST_F(CompressTest, WholeAndFramedObjects) {
  for (size_t size : {size_t{0}, size_t{100}, size_t{kFramedThreshold - 1}, size_t{kFramedThreshold + 12345}}) {
    SCOPED_TRACE(size);
    std::string data = random_bytes(size / 2, 12) + std::string(size - size / 2, 'z');
    write_file(path("f"), data);
    CompressedInfo info = compress_file(path("f"), path("f.zst"), 3);
    EXPECT_EQ(info.size, file_size(path("f.zst")));
    EXPECT_EQ(info.frames.empty(), size < kFramedThreshold);
    decompress_file(path("f.zst"), path("back"), data.size());
    EXPECT_EQ(read_file(path("back")), data);
    EXPECT_THROW(decompress_file(path("f.zst"), path("back"), data.size() + 1), Error);
    if (!data.empty()) EXPECT_THROW(decompress_file(path("f.zst"), path("back"), data.size() - 1), Error);
    if (info.frames.empty()) continue;
    std::string object = read_file(path("f.zst"));
    std::vector<uint64_t> at = frame_offsets(info.frames);
    ASSERT_EQ(at.back(), object.size());
    size_t last = info.frames.size() - 1;
    for (size_t i : {size_t{0}, size_t{4}, last}) {
      uint64_t len = std::min<uint64_t>(kFrameBlock, data.size() - i * kFrameBlock);
      EXPECT_EQ(decompress_frame(std::string_view(object).substr(at[i], info.frames[i]), len),
                data.substr(i * kFrameBlock, len));
    }
    std::string frame = object.substr(at[1], info.frames[1]);
    EXPECT_THROW(decompress_frame(frame.substr(0, frame.size() - 1), kFrameBlock), Error);
    EXPECT_THROW(decompress_frame(frame, kFrameBlock - 1), Error);
    frame[frame.size() / 2] ^= 0x55;
    EXPECT_THROW(decompress_frame(frame, kFrameBlock), Error);
  }
}

}  // namespace
}  // namespace tesmor::delta
