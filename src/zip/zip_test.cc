/*
 * Tests ZIP archives built by write_zip from files in a per-test temporary folder and read back
 * through ZipReader or extract_all. They cover order and content, refusal of corrupted data and
 * unsafe names, cleanup after a failed write, and byte progress. Each test owns a TempDir, so no
 * files outlive it.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/error.h"
#include "core/fs.h"
#include "zip/zip_format.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

using namespace tesmor;

namespace {

struct TempDir {
  std::string path = make_temp_dir("zip-test-");
  ~TempDir() { remove_tree_noexcept(path); }
};

// Each byte is the low eight bits of one mt19937 draw, so the same seed always gives the same
// bytes, and the data barely compress.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

// Many members of mixed sizes through several threads and a tiny memory
// budget (forcing spills) come back in order with identical content.
TEST(Zip, RoundTripKeepsOrderAndContent) {
  // Both layouts, with ZIP64 records only where needed and with them everywhere, must read back
  // alike.
  for (bool force64 : {false, true}) {
    TempDir t;
    std::vector<zip::ZipMember> members;
    std::vector<std::string> contents;
    for (int i = 0; i < 40; ++i) {
      // i % 3 chooses the content: i = 3 gives 23757 random bytes, i = 1 gives 50000 'b's, i = 2
      // gives an empty member.
      std::string data = i % 3 == 0   ? random_bytes(static_cast<size_t>(i) * 7919, i)
                         : i % 3 == 1 ? std::string(static_cast<size_t>(i) * 50000, 'a' + i % 26)
                                      : std::string();
      std::string name = "dir" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
      make_dirs(path_join(t.path, "src/dir" + std::to_string(i % 4)));
      write_file(path_join(t.path, "src/" + name), data);
      members.push_back({name, path_join(t.path, "src/" + name)});
      contents.push_back(data);
    }
    zip::ZipOptions opt;
    opt.threads = 3;
    opt.preset = 1;
    // The larger random members compress to more than this budget, so their Spool moves them to a
    // temporary file.
    opt.memory_budget = 100000;
    opt.force_zip64 = force64;
    std::string archive = path_join(t.path, "out.zip");
    zip::write_zip(archive, members, opt);
    // write_zip renames the .part file into place once done.
    EXPECT_FALSE(path_exists(archive + ".part"));

    zip::ZipReader zr(archive);
    ASSERT_EQ(zr.entries().size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const auto& e = zr.entries()[i];
      EXPECT_EQ(e.name, members[i].name);
      EXPECT_EQ(e.method, zip::kMethodLzma);
      EXPECT_TRUE(e.flags & zip::kFlagLzmaEos);
      EXPECT_EQ(zr.read(e), contents[i]);
    }
  }
}

TEST(Zip, CorruptDataIsRefused) {
  TempDir t;
  std::string src = path_join(t.path, "a.txt");
  write_file(src, std::string(200000, 'x'));
  std::string archive = path_join(t.path, "a.zip");
  zip::write_zip(archive, {{"a.txt", src}});
  std::string bytes = read_file(archive);
  // Byte 60 lies past the 30-byte local header, the 5-byte name "a.txt" and the 9-byte LZMA head
  // (version, length, properties), which end at 44.
  bytes[60] ^= 0x55;  // inside the compressed data
  write_file(archive, bytes);
  zip::ZipReader zr(archive);
  EXPECT_THROW(zr.read(zr.entries()[0]), Error);
}

TEST(Zip, UnsafeMemberNamesAreRefused) {
  // Each name either escapes the folder or has a backslash, an empty component or no characters at
  // all.
  for (const char* name : {"/etc/passwd", "../x", "a/../../x", "a\\b", "a//b", "./a", ""})
    EXPECT_THROW(zip::checked_member_name(name), Error) << name;
  // "..a/b.." is accepted because no component is exactly "..".
  for (const char* name : {"a", "App-1.0-Linux/lib/x.so", "dir/", "..a/b.."})
    EXPECT_NO_THROW(zip::checked_member_name(name)) << name;
}

TEST(Zip, ExtractAllRefusesEscapingArchiveBeforeWriting) {
  TempDir t;
  std::string src = path_join(t.path, "a.txt");
  write_file(src, "hello");
  std::string archive = path_join(t.path, "a.zip");
  // The writer checks only name length, so it archives an escaping name.
  zip::write_zip(archive, {{"ok.txt", src}, {"../evil.txt", src}});
  make_dirs(path_join(t.path, "dest"));
  EXPECT_THROW(zip::extract_all(archive, path_join(t.path, "dest")), Error);
  // Every name is checked before anything is written, so even ok.txt must be absent.
  EXPECT_TRUE(list_dir(path_join(t.path, "dest")).empty());
  EXPECT_FALSE(path_exists(path_join(t.path, "evil.txt")));
}

TEST(Zip, MissingSourceFailsWithoutLeavingAnArchive) {
  TempDir t;
  std::string archive = path_join(t.path, "a.zip");
  // Opening the missing source fails on a worker thread; the error is rethrown to write_zip, which
  // removes the .part file.
  EXPECT_THROW(zip::write_zip(archive, {{"x", path_join(t.path, "missing")}}), OsError);
  EXPECT_FALSE(path_exists(archive));
  EXPECT_FALSE(path_exists(archive + ".part"));
}

// Progress by bytes: while one large member is compressed, the writer
// reports the bytes read so far, not only when the member is done.
TEST(Zip, ProgressCountsBytesWithinALargeMember) {
  TempDir t;
  std::mt19937 rng(3);
  std::string big(3u << 20, '\0');
  for (auto& c : big) c = static_cast<char>('a' + rng() % 26);  // compressible, but slowly
  write_file(path_join(t.path, "big.bin"), big);
  write_file(path_join(t.path, "small.txt"), "small\n");
  std::vector<zip::ZipMember> members{{"small.txt", path_join(t.path, "small.txt")},
                                      {"big.bin", path_join(t.path, "big.bin")}};
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  zip::ZipOptions opt;
  opt.threads = 1;
  opt.preset = 2;  // members are read 1 MiB at a time: three reads, each a while apart
  opt.bytes_progress = [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
  zip::write_zip(path_join(t.path, "out.zip"), members, opt);
  // 3 MiB of big.bin plus the six bytes of "small\n": 3145734.
  const uint64_t total = big.size() + 6;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  size_t within = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, total);
    if (i) EXPECT_GE(calls[i].first, calls[i - 1].first);  // never goes back
    // Only reports made while big.bin is read fall strictly between the small member's 6 bytes and
    // the total.
    if (calls[i].first > 6 && calls[i].first < total) ++within;
  }
  EXPECT_GE(within, 1u) << "no report while the large member was compressed";
}
