/*
 * Tests the release signature check and the trust file. The first test runs verify_release over a
 * table of trusted keys, revoked ids and signature files. Each file is served through a fetch that
 * strips the manifest URL and throws a 404 error for any suffix not in the table. The test then
 * checks the refusal, the signer and which files were asked for. The second test walks one
 * temporary installation through noting and committing sequences, adding revocations and reading
 * back damaged trust files.
 */
#include "update/verify.h"

#include <gtest/gtest.h>

#include <map>

#include "core/error.h"
#include "core/fs.h"
#include "sign/minisign.h"
#include "update/trust.h"

namespace tesmor::update {

namespace {

// The fetch callback cuts this prefix off each URL, leaving suffixes such as .minisig to look up.
const std::string kUrl = "http://h/key-1/media/update/manifest--Shop-linux-x64.json";
const std::string kManifest = R"({"app_name": "Shop", "version": "1.2.0"})";
constexpr int64_t kNow = 1765600000;

// Builds a trusted comment matching the app, version, platform and area expected below, valid for
// one day (86400 s) from kNow. extra is appended unchanged, as in the case that adds a revoke
// entry for the signing key.
std::string comment(uint64_t seq, const std::string& extra = "") {
  sign::ReleaseClaims c;
  c.app = "Shop";
  c.version = "1.2.0";
  c.os = "linux";
  c.arch = "x64";
  c.timestamp = kNow;
  c.sequence = seq;
  c.area = sign::area_id("key-1");
  c.expires = kNow + 86400;
  return sign::release_comment(c) + extra;
}

}  // namespace

// Which signature of a release counts: the first by a trusted key that is not
// revoked, wherever it sits among the release's signature files.
TEST(VerifyRelease, AnySignatureByATrustedUnrevokedKeyCounts) {
  sign::SecretKey old_key = sign::generate_key(), new_key = sign::generate_key(), other = sign::generate_key();
  const std::string old_pub = old_key.public_key().base64(), new_pub = new_key.public_key().base64();
  const std::string old_id = old_key.public_key().id_text(), new_id = new_key.public_key().id_text();
  // Every signature covers the same kManifest bytes; only the key and the comment vary.
  auto sig = [](const sign::SecretKey& k, const std::string& text) { return sign::sign(kManifest, k, text); };
  using Files = std::map<std::string, std::string>;  // suffix -> signature file
  struct Case {
    const char* name;
    std::vector<std::string> trusted, revoked;
    Files files;
    // refusal is matched as a substring of the verdict's refusal, so a case may give only its
    // start.
    std::string refusal, key;  // refusal "" when accepted, by key
  } cases[] = {
      {"one key", {old_pub}, {}, {{".minisig", sig(old_key, comment(7))}}, "", old_id},
      {"rotation: an old build reads the first signature", {old_pub}, {},
       {{".minisig", sig(old_key, comment(7))}, {".minisig.2", sig(new_key, comment(7))}}, "", old_id},
      {"rotation: a new build trusting only the new key reads on", {new_pub}, {},
       {{".minisig", sig(old_key, comment(7))}, {".minisig.2", sig(new_key, comment(7))}}, "", new_id},
      {"a key the installation has seen revoked", {old_pub, new_pub}, {old_id},
       {{".minisig", sig(old_key, comment(7))}},
       "release signature not valid (signed with key " + old_id + ", which has been revoked)", ""},
      {"the revoked key first, a good one next", {old_pub, new_pub}, {old_id},
       {{".minisig", sig(old_key, comment(7))}, {".minisig.2", sig(new_key, comment(7))}}, "", new_id},
      {"every key revoked", {old_pub}, {old_id}, {{".minisig", sig(old_key, comment(7))}},
       "every signing key in build.json has been revoked", ""},
      {"a signature revoking its own key", {old_pub}, {},
       {{".minisig", sig(old_key, comment(7, "\trevoke:" + old_id))}}, "which the release itself revokes", ""},
      {"no signature by a trusted key", {old_pub}, {},
       {{".minisig", sig(other, comment(7))}, {".minisig.2", sig(new_key, comment(7))}},
       "release signature not valid (signed with key " + other.public_key().id_text(), ""},
      {"no signature at all", {old_pub}, {}, {}, "release signature unavailable (HTTP Error 404", ""},
      {"verified, but older than the installed release", {old_pub}, {},
       {{".minisig", sig(old_key, comment(4))}}, "release is older than the one installed (sequence 4 < 5)", old_id},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fetched;
    // The expected claims put the installed sequence at 5, which comment(7) passes and comment(4)
    // fails.
    Verdict v = verify_release(c.trusted, c.revoked, kUrl, kManifest,
                               {"Shop", "1.2.0", "linux", "x64", sign::area_id("key-1"), 5, kNow},
                               [&](const std::string& url) {
                                 fetched.push_back(url.substr(kUrl.size()));
                                 auto it = c.files.find(url.substr(kUrl.size()));
                                 if (it == c.files.end()) throw Error("HTTP Error 404: Not Found");
                                 return it->second;
                               });
    if (c.refusal.empty()) EXPECT_EQ(v.refusal, "") << c.name;
    else EXPECT_NE(v.refusal.find(c.refusal), std::string::npos) << c.name << ": " << v.refusal;
    EXPECT_EQ(v.key_id, c.key) << c.name;
    // Nothing past the first signature that verifies, nor past a missing one.
    EXPECT_LE(fetched.size(), c.files.size() + 1) << c.name;
    // Cases accepted by the old key must be decided by .minisig alone.
    if (c.refusal.empty() && c.key == old_id) EXPECT_EQ(fetched, std::vector<std::string>{".minisig"}) << c.name;
  }
}

// The installation's memory: a sequence becomes its own only when the swap is
// done, never goes down, and revocations add up.
TEST(Trust, SequenceIsCommittedOnlyUpwardsAndRevocationsAccumulate) {
  const std::string dir = make_temp_dir("trust_test_");
  EXPECT_EQ(read_trust(dir).sequence, 0u);
  commit_pending_sequence(dir);  // nothing noted: nothing happens
  EXPECT_FALSE(path_exists(dir + "/" + kTrustFile));
  make_dirs(dir + "/.tesmor-update");
  note_pending_sequence(dir, 50);
  EXPECT_EQ(read_trust(dir).sequence, 0u);  // noted, not yet the installation's
  commit_pending_sequence(dir);
  EXPECT_EQ(read_trust(dir).sequence, 50u);
  // This is lower than the 50 already committed, so the commit leaves 50.
  note_pending_sequence(dir, 40);
  commit_pending_sequence(dir);
  EXPECT_EQ(read_trust(dir).sequence, 50u);
  EXPECT_TRUE(remember_revoked(dir, {"0123456789ABCDEF"}));
  // The same id again adds nothing and writes nothing.
  EXPECT_FALSE(remember_revoked(dir, {"0123456789ABCDEF"}));
  EXPECT_TRUE(remember_revoked(dir, {"FEDCBA9876543210"}));
  TrustState s = read_trust(dir);
  EXPECT_EQ(s.sequence, 50u);
  EXPECT_EQ(s.revoked, (std::vector<std::string>{"0123456789ABCDEF", "FEDCBA9876543210"}));
  // A damaged file is reported and read as far as it goes.
  write_file(dir + "/" + kTrustFile, R"({"sequence": 60, "revoked": ["0123456789ABCDEF", 5]})");
  bool damaged = false;
  s = read_trust(dir, &damaged);
  EXPECT_TRUE(damaged);
  EXPECT_EQ(s.sequence, 60u);
  EXPECT_EQ(s.revoked, std::vector<std::string>{"0123456789ABCDEF"});
  write_file(dir + "/" + kTrustFile, "{not json");
  // Unparsable text yields the empty state, not the 50 or 60 written before.
  EXPECT_EQ(read_trust(dir, &damaged).sequence, 0u);
  EXPECT_TRUE(damaged);
  remove_tree(dir);
}

}  // namespace tesmor::update
