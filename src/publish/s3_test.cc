// Signature V4 against AWS's published S3 examples, and the parsing of the
// settings and answers the object-store target reads.
#include "publish/s3.h"

#include <gtest/gtest.h>

#include "core/fs.h"

namespace tesmor::publish::s3 {
namespace {

const Credentials kAws{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, AwsExamples) {
  struct Case {
    SigningInput in;
    std::string signature;
  };
  auto input = [](std::string method, std::string path, std::vector<std::pair<std::string, std::string>> query,
                  std::vector<std::pair<std::string, std::string>> headers, std::string payload) {
    SigningInput in;
    in.method = method;
    in.host = "examplebucket.s3.amazonaws.com";
    in.path = path;
    in.query = query;
    in.amz_date = "20130524T000000Z";
    in.region = "us-east-1";
    in.payload_hash = payload;
    headers.emplace_back("x-amz-date", in.amz_date);
    headers.emplace_back("x-amz-content-sha256", payload);
    in.headers = headers;
    return in;
  };
  const Case cases[] = {
      {input("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmpty),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {input("PUT", "/" + uri_encode("test$file.text", true), {},
             {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
             "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {input("GET", "/", {{"lifecycle", ""}}, {}, kEmpty),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      // Query parameters are sorted by name.
      {input("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmpty),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    std::string auth = authorization(c.in, kAws);
    EXPECT_NE(auth.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"), std::string::npos);
    EXPECT_EQ(auth.substr(auth.rfind('=') + 1), c.signature) << c.in.method << " " << c.in.path;
    EXPECT_EQ(auth.find(kAws.secret_key), std::string::npos);
  }
}

TEST(SigV4, UriEncoding) {
  EXPECT_EQ(uri_encode("a b/c~d_e-f.g", true), "a%20b/c~d_e-f.g");
  EXPECT_EQ(uri_encode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(uri_encode("résumé+=", true), "r%C3%A9sum%C3%A9%2B%3D");
}

TEST(S3Location, ParsesAndRefuses) {
  Location l = parse_location("s3://releases/shop/stable/");
  EXPECT_EQ(l.bucket, "releases");
  EXPECT_EQ(l.prefix, "shop/stable");
  EXPECT_EQ(parse_location("s3://releases").prefix, "");
  for (const char* bad : {"http://releases/x", "s3://", "s3://Big_Bucket/x", "s3://releases/a/../b",
                          "s3://releases//b", "s3://releases/a\\b"})
    EXPECT_THROW(parse_location(bad), Error) << bad;
}

TEST(S3Credentials, ProfilesOfACredentialsFile) {
  const std::string ini =
      "[default]\naws_access_key_id = AK1\naws_secret_access_key=SK1\n"
      "# comment\n[ci]\nAWS_ACCESS_KEY_ID = AK2\naws_secret_access_key = SK2\naws_session_token = T2\n"
      "[half]\naws_access_key_id = AK3\n";
  auto d = credentials_from_ini(ini, "default");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->access_key, "AK1");
  EXPECT_EQ(d->secret_key, "SK1");
  auto ci = credentials_from_ini(ini, "ci");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->session_token, "T2");
  EXPECT_FALSE(credentials_from_ini(ini, "half"));
  EXPECT_FALSE(credentials_from_ini(ini, "absent"));
}

TEST(S3Answers, ListingAndErrors) {
  std::string token;
  auto items = parse_listing(
      "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a/b&amp;c.txt</Key>"
      "<ETag>&quot;abc&quot;</ETag><Size>12</Size></Contents><Contents><Key>a/d</Key><ETag>\"x-2\"</ETag>"
      "<Size>3</Size></Contents><NextContinuationToken>tok/1</NextContinuationToken></ListBucketResult>",
      token);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].key, "a/b&c.txt");
  EXPECT_EQ(items[0].etag, "abc");
  EXPECT_EQ(items[0].size, 12u);
  EXPECT_EQ(items[1].etag, "x-2");
  EXPECT_EQ(token, "tok/1");
  parse_listing("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", token);
  EXPECT_EQ(token, "");
  std::string key_marker, id_marker;
  auto uploads = parse_uploads(
      "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>a/b</NextKeyMarker>"
      "<NextUploadIdMarker>2~x</NextUploadIdMarker><Upload><Key>a/b</Key><UploadId>2~x</UploadId></Upload>"
      "</ListMultipartUploadsResult>",
      key_marker, id_marker);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], (std::pair<std::string, std::string>{"a/b", "2~x"}));
  EXPECT_EQ(key_marker, "a/b");
  EXPECT_EQ(id_marker, "2~x");
  std::string part_marker;
  auto parts = parse_parts(
      "<ListPartsResult><PartNumberMarker>0</PartNumberMarker><NextPartNumberMarker>2</NextPartNumberMarker>"
      "<IsTruncated>true</IsTruncated><Part><PartNumber>1</PartNumber><ETag>&quot;aa&quot;</ETag><Size>16</Size>"
      "</Part><Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag><Size>4</Size></Part></ListPartsResult>",
      part_marker);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].number, 1);
  EXPECT_EQ(parts[0].etag, "aa");
  EXPECT_EQ(parts[1].size, 4u);
  EXPECT_EQ(part_marker, "2");
  EXPECT_EQ(error_summary("<Error><Code>AccessDenied</Code><Message>no</Message></Error>"), "AccessDenied: no");
}

// The ETags the store gives a file put whole and put in parts, worked out
// locally to tell whether a stored object has the same bytes.
TEST(S3ETag, WholeAndMultipart) {
  const std::string dir = make_temp_dir("s3_etag_test_");
  struct Case {
    std::string data;
    uint64_t part_bytes;
    std::string etag;
  } cases[] = {
      {"abc", 4, "900150983cd24fb0d6963f7d28e17f72"},
      {"abc", 0, "900150983cd24fb0d6963f7d28e17f72"},
      {"", 4, "d41d8cd98f00b204e9800998ecf8427e"},
      {"abcdefghij", 4, "446feba4c1b5cc7ad93bf4d44a0e36ac-3"},
      {"abcdefgh", 4, "cb93ad6c9c920e2602b79a11ded63ddb-2"},  // the last part full
  };
  for (const Case& c : cases) {
    const std::string path = path_join(dir, "f");
    write_file(path, c.data);
    EXPECT_EQ(etag_of_file(path, c.part_bytes), c.etag) << c.data << " " << c.part_bytes;
  }
  remove_tree(dir);
}

}  // namespace
}  // namespace tesmor::publish::s3
