/*
 * Tests the release comment: every field is written and read back, claims_refusal refuses each
 * kind of mismatch, malformed field or missing field, and next_sequence follows both the published
 * number and the clock.
 */
#include "sign/release_claims.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace tesmor::sign {

namespace {

ReleaseClaims shop(uint64_t seq) {
  ReleaseClaims c;
  c.app = "Shop";
  c.version = "1.2.0";
  c.os = "linux";
  c.arch = "x64";
  c.timestamp = 1765600000;
  c.sequence = seq;
  c.area = area_id("key-123");
  // The signature expires 90 days after the timestamp.
  c.expires = 1765600000 + 90 * 86400;
  return c;
}

}  // namespace

TEST(ReleaseClaims, CommentRoundTripsAndOldReadersStillFindTheirFields) {
  ReleaseClaims c = shop(1765600005);
  c.revoked = {"0123456789abcdef", "FEDCBA9876543210"};
  std::string comment = release_comment(c);
  // The fields the earlier comment had come first, unchanged.
  EXPECT_EQ(comment.rfind("timestamp:1765600000\tapp:Shop\tversion:1.2.0\tos:linux\tarch:x64\t", 0), 0u);
  EXPECT_EQ(comment.find("key-123"), std::string::npos);  // the area, never the key
  ReleaseClaims back = parse_release_comment(comment);
  EXPECT_EQ(back.app, "Shop");
  EXPECT_EQ(back.sequence, c.sequence);
  EXPECT_EQ(back.area, c.area);
  EXPECT_EQ(back.expires, c.expires);
  EXPECT_EQ(back.revoked, (std::vector<std::string>{"0123456789ABCDEF", "FEDCBA9876543210"}));
  EXPECT_EQ(back.malformed, "");
  // What cannot be read back is refused when writing.
  c.version = "1.2\t0";
  EXPECT_THROW(release_comment(c), Error);
  c = shop(1);
  c.revoked = {"not-an-id"};
  EXPECT_THROW(release_comment(c), Error);
}

TEST(ReleaseClaims, RefusedUnlessForThisReleaseAreaAndNewerAndUnexpired) {
  // now is one day after the timestamp, so the 90-day expiry has not passed but a one-hour expiry
  // has.
  const int64_t now = 1765600000 + 86400;
  // The installed minimum sequence equals the fixture's timestamp; the cases step one below it,
  // equal to it and one above it.
  const ClaimsExpected want{"Shop", "1.2.0", "linux", "x64", area_id("key-123"), 1765600000, now};
  auto with = [](uint64_t seq, auto change) {
    ReleaseClaims c = shop(seq);
    change(c);
    // Each case goes through release_comment, so it is a comment as a publisher would write it.
    return release_comment(c);
  };
  auto same = [](ReleaseClaims&) {};
  // Each refusal is matched as a substring, so a case may give only the start of a message.
  // Appended fields override those release_comment wrote: a second seq of 2^53 + 1 is over
  // kMaxSequence and "-5" has a sign, so both read as malformed. Clearing the area drops the
  // field, which is then reported as "none".
  struct Case {
    const char* name;
    std::string comment;
    ClaimsExpected expected;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {"newer", with(1765600001, same), want, ""},
      {"the same sequence (installed by hand over the same release)", with(1765600000, same), want, ""},
      {"older: served again", with(1765599999, same), want,
       "release is older than the one installed (sequence 1765599999 < 1765600000)"},
      {"another area", with(1765600001, [](ReleaseClaims& c) { c.area = area_id("key-999"); }), want,
       "release was published for another area (" + area_id("key-999") + ", this installation's is " +
           area_id("key-123") + ")"},
      {"no area, where the installation has one",
       with(1765600001, [](ReleaseClaims& c) { c.area.clear(); }), want, "published for another area (none"},
      {"any area for an installation without an access key",
       with(1765600001, [](ReleaseClaims& c) { c.area = area_id("key-999"); }),
       {"Shop", "1.2.0", "linux", "x64", std::nullopt, 0, now}, ""},
      {"expired", with(1765600001, [](ReleaseClaims& c) { c.expires = 1765600000 + 3600; }), want,
       "release signature expired on 2025-12-13 05:26 UTC"},
      {"expiring this very second", with(1765600001, [now](ReleaseClaims& c) { c.expires = now; }), want,
       "expired"},
      {"old format: no sequence, no expiry", "timestamp:1765600000\tapp:Shop\tversion:1.2.0\tos:linux\tarch:x64",
       {"Shop", "1.2.0", "linux", "x64", std::nullopt, 0, now}, "release signature has no sequence number"},
      {"no expiry", with(1765600001, [](ReleaseClaims& c) { c.expires.reset(); }), want,
       "release signature has no expiry time"},
      {"another version", with(1765600001, [](ReleaseClaims& c) { c.version = "1.1.0"; }), want,
       "release signature is for another release (version: 1.1.0, expected 1.2.0)"},
      {"sequence beyond the limit", with(1765600001, same) + "\tseq:9007199254740993", want,
       "malformed seq"},
      {"sequence with a sign", "timestamp:1\tapp:Shop\tversion:1.2.0\tos:linux\tarch:x64\tseq:-5", want,
       "malformed seq"},
      {"expiry that is not a number", with(1765600001, same) + "\texpires:soon", want, "malformed expires"},
      {"a revocation that is not a key id", with(1765600001, same) + "\trevoke:ABC", want, "malformed revoke"},
  };
  for (const Case& c : cases) {
    // Parsing and then refusing is the path an installation takes with a verified comment.
    std::string got = claims_refusal(parse_release_comment(c.comment), c.expected);
    if (c.refusal.empty()) EXPECT_EQ(got, "") << c.name;
    else EXPECT_NE(got.find(c.refusal), std::string::npos) << c.name << ": " << got;
  }
}

TEST(ReleaseClaims, NextSequenceGoesAboveThePublishedOneAndTheClock) {
  // Without a published sequence, the clock alone gives the sequence.
  EXPECT_EQ(next_sequence(std::nullopt, 1765600000), 1765600000u);  // a first release, or a fresh CI runner
  EXPECT_EQ(next_sequence(1765599000, 1765600000), 1765600000u);
  EXPECT_EQ(next_sequence(1765600000, 1765600000), 1765600001u);  // twice in one second
  EXPECT_EQ(next_sequence(1765700000, 1765600000), 1765700001u);  // a clock running late
  // A published number of kMaxSequence - 1 leaves no room for a next one.
  EXPECT_THROW(next_sequence(kMaxSequence - 1, 1765600000), Error);
}

}  // namespace tesmor::sign
