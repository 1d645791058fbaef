/*
 * Tests the minisign key and signature functions end to end. Key files read back to the same keys,
 * and one public key file may hold several keys. Verification refuses a changed payload, a changed
 * signature byte, an altered trusted comment, a key that is not trusted and text that is no
 * signature, each with an Error naming the reason.
 */
#include "sign/minisign.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/text.h"
#include "sign/release_keys.h"

namespace tesmor::sign {

namespace {

// Line i of a signature file replaced by text.
std::string with_line(const std::string& file, size_t i, const std::string& text) {
  // Splitting and joining on '\n' leaves every other line as it was; i must be an existing line
  // index.
  std::vector<std::string> lines = split(file, '\n');
  lines[i] = text;
  return join(lines, "\n");
}

}  // namespace

TEST(Minisign, KeyFilesRoundTrip) {
  SecretKey sk = generate_key();
  SecretKey back = parse_secret_key_file(secret_key_file(sk));
  EXPECT_EQ(back.id, sk.id);
  EXPECT_EQ(back.key, sk.key);
  std::vector<PublicKey> pks = parse_public_key_file(public_key_file(sk.public_key()) + "\n" +
                                                     public_key_file(generate_key().public_key()));
  ASSERT_EQ(pks.size(), 2u);
  EXPECT_EQ(pks[0].key, sk.public_key().key);
  EXPECT_EQ(pks[0].id_text().size(), 16u);
  // A flipped byte of the secret key is caught by its checksum.
  std::string file = secret_key_file(sk);
  std::string line = split(file, '\n')[1];
  // Swapping between 'A' and 'B' always changes the character, whatever it was, so the parse must
  // fail on the checksum.
  line[110] = line[110] == 'A' ? 'B' : 'A';  // inside the secret key
  EXPECT_THROW(parse_secret_key_file(with_line(file, 1, line)), Error);
  EXPECT_THROW(parse_public_key_file("untrusted comment: x\nnot base64!\n"), Error);
}

TEST(Minisign, VerifiesOnlyTheSignedBytesCommentAndKey) {
  SecretKey sk = generate_key(), other = generate_key();
  const std::string data = "{\"version\": \"1.2.0\"}";
  const std::string sig = sign(data, sk, "timestamp:1\tapp:Shop");
  const std::vector<PublicKey> trusted = {other.public_key(), sk.public_key()};
  EXPECT_EQ(verify(data, sig, trusted), "timestamp:1\tapp:Shop");

  std::vector<std::string> lines = split(sig, '\n');
  std::string flipped = lines[1];
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string data, sig;
    std::vector<PublicKey> keys;
    const char* error;
  };
  // The flipped-signature case expects "", which is found in any message, so that case only asks
  // that verify throws Error.
  const Case cases[] = {
      {data + " ", sig, trusted, "does not match the file"},
      {data, with_line(sig, 1, flipped), trusted, ""},
      {data, with_line(sig, 2, "trusted comment: timestamp:1\tapp:Other"), trusted, "trusted comment"},
      {data, sig, {other.public_key()}, "not a trusted key"},
      {data, "garbage", trusted, "not a minisign signature"},
  };
  for (const Case& c : cases) {
    try {
      verify(c.data, c.sig, c.keys);
      // Reached only when verify returned instead of throwing.
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace tesmor::sign
