// S3-compatible object storage: where to find it and with which key (the
// AWS tools' environment and credentials file), requests signed with
// Signature V4, and the handful of operations the publisher needs.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http.h"

namespace tesmor::publish::s3 {

struct Credentials {
  std::string access_key, secret_key, session_token;
};

struct Config {
  std::string endpoint;  // scheme://host[:port], no trailing slash
  std::string region = "us-east-1";
  Credentials credentials;
};

// s3://BUCKET/PREFIX split into its bucket and its prefix (without leading or
// trailing slashes; may be ""). Throws Error for anything else.
struct Location {
  std::string bucket, prefix;
};
Location parse_location(const std::string& url);

// The settings from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN, else AWS_PROFILE's (default "default") section of
// AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials); AWS_REGION (or
// AWS_DEFAULT_REGION); AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, else
// AWS's own endpoint for the region. Throws Error when no key is found.
Config config_from_environment();

// The section `profile` of an AWS credentials file (INI); nullopt when the
// section is absent or has no key pair.
std::optional<Credentials> credentials_from_ini(const std::string& text, const std::string& profile);

// Percent-encoding as Signature V4 wants it: unreserved characters kept,
// '/' kept when keep_slash, everything else %XX (upper-case hex).
std::string uri_encode(const std::string& s, bool keep_slash);

// What goes into one signature.
struct SigningInput {
  std::string method;
  std::string host;  // the Host header as sent (host[:port])
  std::string path;  // URI-encoded path
  std::vector<std::pair<std::string, std::string>> query;    // raw names and values
  std::vector<std::pair<std::string, std::string>> headers;  // signed besides host
  std::string payload_hash;                                  // hex SHA-256 or UNSIGNED-PAYLOAD
  std::string amz_date;                                      // 20130524T000000Z
  std::string region, service = "s3";
};
// The Authorization header's value.
std::string authorization(const SigningInput& in, const Credentials& c);

// What a HEAD or a listing tells of a stored object.
struct ObjectInfo {
  std::string key;
  uint64_t size = 0;
  std::string etag;    // without quotes
  std::string sha256;  // x-amz-meta-sha256 (HEAD only)
};

// The store's answer to a failed request, as one line without secrets.
class S3Error : public Error {
 public:
  S3Error(const std::string& what, long status) : Error(what), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// The code and message of an S3 error body ("NoSuchKey: ...").
std::string error_summary(const std::string& xml_body);

// Parses a ListMultipartUploads answer: (key, upload id) of each upload, and
// the next key and upload id markers when it was truncated ("" otherwise).
std::vector<std::pair<std::string, std::string>> parse_uploads(const std::string& xml, std::string& next_key,
                                                               std::string& next_id);

// One uploaded part of an unfinished multipart upload.
struct PartInfo {
  int number = 0;
  std::string etag;  // without quotes
  uint64_t size = 0;
};
// Parses a ListParts answer: its parts, and the next part number marker
// when it was truncated ("" otherwise).
std::vector<PartInfo> parse_parts(const std::string& xml, std::string& next_marker);

// Parses a ListObjectsV2 answer: its objects, and the continuation token
// when it was truncated ("" otherwise).
std::vector<ObjectInfo> parse_listing(const std::string& xml, std::string& next_token);

// One bucket of a store, through one HTTP client (not shared between threads).
class Bucket {
 public:
  Bucket(Config config, std::string bucket, http::HttpClient& client);

  // Sends a signed request for key ("" for the bucket itself); query values
  // raw. The body's SHA-256 is sent as x-amz-content-sha256, which the store
  // checks. Transport failures throw http::HttpError.
  http::Response send(const std::string& method, const std::string& key,
                      const std::vector<std::pair<std::string, std::string>>& query = {},
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      const std::string& body = "");

  // The object's bytes, or nullopt when it does not exist. max_bytes bounds
  // the answer. Throws S3Error.
  std::optional<std::string> get(const std::string& key, size_t max_bytes);
  std::optional<ObjectInfo> head(const std::string& key);
  // Every object under prefix.
  std::vector<ObjectInfo> list(const std::string& prefix);
  // Stores body under key with Content-MD5 and the headers given.
  void put(const std::string& key, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers);
  void remove(const std::string& key);

  // Multipart uploads: create, upload parts (1-based numbers, returning
  // their ETags), complete with the ETags in order, or abort.
  std::string create_multipart(const std::string& key,
                               const std::vector<std::pair<std::string, std::string>>& headers);
  std::string upload_part(const std::string& key, const std::string& upload_id, int number,
                          const std::string& body);
  void complete_multipart(const std::string& key, const std::string& upload_id,
                          const std::vector<std::string>& etags);
  void abort_multipart(const std::string& key, const std::string& upload_id);
  // The parts an unfinished upload has; none when the upload is gone.
  std::vector<PartInfo> list_parts(const std::string& key, const std::string& upload_id);
  // The multipart uploads under prefix that were started and never
  // completed or aborted: (key, upload id).
  std::vector<std::pair<std::string, std::string>> unfinished_uploads(const std::string& prefix);

  const std::string& name() const { return bucket_; }

 private:
  S3Error failure(const std::string& what, const http::Response& r) const;
  Config config_;
  std::string bucket_, host_;
  http::HttpClient& client_;
};

// Base64 of MD5(data), for Content-MD5.
std::string content_md5(const std::string& data);
// Lower-case hex MD5 of data, the ETag of an object put whole.
std::string md5_hex(const std::string& data);
// The ETag a store gives the file uploaded whole (lower-case hex MD5) when
// it is smaller than part_bytes, else uploaded in parts of part_bytes.
std::string etag_of_file(const std::string& path, uint64_t part_bytes);

}  // namespace tesmor::publish::s3
