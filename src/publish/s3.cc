#include "publish/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "core/fs.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tesmor::publish::s3 {

namespace {

// Unset and whitespace-only variables both give "", so the callers' fallbacks treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(strip(v)) : std::string();
}

// Returns the raw 32-byte SHA-256 HMAC, not hex, because each signing-key step uses the previous
// result as its key.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Lower-case, two characters per byte, so byte 0xAB gives "ab".
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string md5_raw(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// EVP_EncodeBlock writes a terminating NUL, hence the +1; resizing to its returned count drops it.
// A 16-byte MD5 takes 4 * 6 = 24 characters.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The compact UTC stamp SigV4 uses, 16 characters plus NUL in a 20-byte buffer; its first 8 are
// the day used in the credential scope.
std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// NUL, values above U+10FFFF and surrogates become U+FFFD; the rest is encoded in 1 to 4 bytes, so
// 0xE9 gives C3 A9.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// XML text with the five predefined entities and character references decoded.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    // The entity runs to the next ';' anywhere later, so in "a & b; c" the text " b" is an unknown
    // entity and is copied unchanged; an '&' with no ';' after it is kept as is.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out.push_back('&');
    else if (ent == "lt") out.push_back('<');
    else if (ent == "gt") out.push_back('>');
    else if (ent == "quot") out.push_back('"');
    else if (ent == "apos") out.push_back('\'');
    else if (!ent.empty() && ent[0] == '#') {
      // "#x41" and "#65" both give 'A'; digits that do not parse give 0, which append_utf8 turns
      // into U+FFFD.
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                             ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                             : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      append_utf8(out, cp);
    } else {
      // An unknown named entity is kept verbatim, '&' through ';'.
      out.append(s.substr(i, semi - i + 1));
    }
    // Jumps to the ';'; the loop's ++i then steps past it.
    i = semi;
  }
  return out;
}

// The text of the first <tag>...</tag> in xml from pos on ("" when absent);
// pos moves past it.
std::string xml_text(std::string_view xml, const std::string& tag, size_t* pos = nullptr) {
  size_t from = pos ? *pos : 0;
  // Matches only the bare "<tag>" form, so a tag with attributes is not found; for "Key" the text
  // starts 5 characters after a.
  size_t a = xml.find("<" + tag + ">", from);
  if (a == std::string_view::npos) return "";
  a += tag.size() + 2;
  size_t b = xml.find("</" + tag + ">", a);
  // When the opening tag is found but not the closing one, pos is left unchanged.
  if (b == std::string_view::npos) return "";
  // b + tag.size() + 3 is just past "</tag>".
  if (pos) *pos = b + tag.size() + 3;
  return xml_unescape(xml.substr(a, b - a));
}

// ETag values arrive wrapped in double quotes; a value not quoted at both ends is returned whole.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

Location parse_location(const std::string& url) {
  if (!starts_with(url, "s3://"))
    throw Error("not an s3:// location: " + url);
  std::string rest = url.substr(5);
  size_t slash = rest.find('/');
  Location loc;
  loc.bucket = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  loc.prefix = prefix;
  bool bucket_ok = loc.bucket.size() >= 3 && loc.bucket.size() <= 63;
  for (char c : loc.bucket)
    bucket_ok = bucket_ok && (std::islower(static_cast<unsigned char>(c)) ||
                              std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  if (!bucket_ok)
    throw Error("not a bucket name in " + url + " (3-63 lower-case letters, digits, '-' or '.')");
  // An empty prefix is allowed; otherwise each '/'-separated part must be non-empty and neither
  // "." nor "..".
  for (const std::string& part : split(loc.prefix, '/'))
    if (!loc.prefix.empty() && (part.empty() || part == "." || part == ".."))
      throw Error("the prefix in " + url + " has an empty, '.' or '..' part");
  // Bytes below 0x20, DEL and backslash are refused anywhere in the prefix.
  for (unsigned char c : loc.prefix)
    if (c < 0x20 || c == 0x7f || c == '\\') throw Error("the prefix in " + url + " has a control character or '\\'");
  return loc;
}

// Reads only the [profile] section, the name compared after trimming; keys are case-insensitive,
// values trimmed, later lines override earlier ones, and a section repeated further down is read
// again. Nothing is returned unless the section was seen and both key id and secret are non-empty;
// the session token is optional.
std::optional<Credentials> credentials_from_ini(const std::string& text, const std::string& profile) {
  Credentials c;
  bool in_section = false, seen = false;
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = strip(raw);
    // Blank lines and lines starting with '#' or ';' are skipped as comments.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      in_section = strip(line.substr(1, line.size() - 2)) == profile;
      seen = seen || in_section;
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    // Lines without '=' inside the section are skipped.
    if (eq == std::string_view::npos) continue;
    std::string name = to_lower_ascii(std::string(strip(line.substr(0, eq))));
    std::string value(strip(line.substr(eq + 1)));
    if (name == "aws_access_key_id") c.access_key = value;
    else if (name == "aws_secret_access_key") c.secret_key = value;
    else if (name == "aws_session_token") c.session_token = value;
  }
  if (!seen || c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

Config config_from_environment() {
  Config cfg;
  std::string region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (!region.empty()) cfg.region = region;
  std::string endpoint = env("AWS_ENDPOINT_URL_S3");
  if (endpoint.empty()) endpoint = env("AWS_ENDPOINT_URL");
  if (endpoint.empty()) endpoint = "https://s3." + cfg.region + ".amazonaws.com";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!starts_with(endpoint, "http://") && !starts_with(endpoint, "https://"))
    throw Error("the S3 endpoint must be an http:// or https:// URL, not " + endpoint);
  if (endpoint.find('/', endpoint.find("//") + 2) != std::string::npos ||
      endpoint.find('@') != std::string::npos || endpoint.find('?') != std::string::npos)
    throw Error("the S3 endpoint must be scheme://host[:port] only, not " + endpoint);
  cfg.endpoint = endpoint;

  cfg.credentials.access_key = env("AWS_ACCESS_KEY_ID");
  cfg.credentials.secret_key = env("AWS_SECRET_ACCESS_KEY");
  cfg.credentials.session_token = env("AWS_SESSION_TOKEN");
  // Both environment keys must be set to be used; otherwise the whole Credentials, session token
  // included, come from the file.
  if (!cfg.credentials.access_key.empty() && !cfg.credentials.secret_key.empty()) return cfg;
  std::string profile = env("AWS_PROFILE");
  // The profile defaults to "default", and the file to .aws/credentials under HOME unless
  // AWS_SHARED_CREDENTIALS_FILE names another.
  if (profile.empty()) profile = "default";
  std::string file = env("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) file = path_join(env("HOME"), ".aws/credentials");
  std::optional<Credentials> found;
  // A missing file and a file without a usable profile end in the same error.
  if (path_exists(file)) found = credentials_from_ini(read_text_file(file), profile);
  if (!found)
    throw Error("no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or put the profile '" +
                profile + "' with aws_access_key_id and aws_secret_access_key in " + file);
  cfg.credentials = *found;
  return cfg;
}

// Keeps ASCII letters and digits and "-_.~", and '/' only with keep_slash; every other byte, UTF-8
// bytes included, becomes "%XX" in upper-case hex, so "a b/c" gives "a%20b%2Fc", or "a%20b/c" with
// keep_slash. The c < 0x80 test stops a locale's isalnum from passing non-ASCII bytes.
std::string uri_encode(const std::string& s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
    else if (c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) out.push_back(static_cast<char>(c));
    else {
      char buf[4];
      // 4 bytes hold "%XX" and the NUL.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Builds the SigV4 canonical request: method, path (already encoded by the caller), sorted encoded
// query, sorted lower-case headers with trimmed values, the signed names and the payload hash. Its
// SHA-256 goes into the string to sign with the date and scope, which is signed with a key derived
// from the secret through day, region, service and "aws4_request".
std::string authorization(const SigningInput& in, const Credentials& c) {
  // host is always signed, taken from in.host rather than from the headers.
  std::vector<std::pair<std::string, std::string>> headers{{"host", in.host}};
  for (const auto& [k, v] : in.headers) headers.emplace_back(to_lower_ascii(k), std::string(strip(v)));
  // Sorting pairs orders by name, then by value for repeated names.
  std::sort(headers.begin(), headers.end());
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : in.query) query.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(query.begin(), query.end());

  std::string canonical = in.method + "\n" + in.path + "\n";
  // Every query pair appears here as "k=v", or "k=" when the value is empty.
  for (size_t i = 0; i < query.size(); ++i) canonical += (i ? "&" : "") + query[i].first + "=" + query[i].second;
  canonical += "\n";
  std::string signed_names;
  for (const auto& [k, v] : headers) {
    canonical += k + ":" + v + "\n";
    signed_names += (signed_names.empty() ? "" : ";") + k;
  }
  canonical += "\n" + signed_names + "\n" + in.payload_hash;

  // The YYYYMMDD part of amz_date.
  const std::string day = in.amz_date.substr(0, 8);
  const std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  // Each step's raw HMAC is the key of the next; another order or a hex-encoded step gives a
  // different signature.
  std::string key = hmac("AWS4" + c.secret_key, day);
  key = hmac(key, in.region);
  key = hmac(key, in.service);
  key = hmac(key, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + c.access_key + "/" + scope + ", SignedHeaders=" + signed_names +
         ", Signature=" + hex(hmac(key, to_sign));
}

// With no <Code>, the first 200 characters of the body, made valid UTF-8, are returned; otherwise
// "Code: Message", or just Code, cut at 300 characters.
std::string error_summary(const std::string& xml_body) {
  std::string code = xml_text(xml_body, "Code"), message = xml_text(xml_body, "Message");
  if (code.empty()) return first_chars(to_valid_utf8(xml_body), 200);
  return first_chars(to_valid_utf8(code + (message.empty() ? "" : ": " + message)), 300);
}

namespace {

// Calls each(item) for every <tag>...</tag> element of xml, in order.
void for_each_element(const std::string& xml, const std::string& tag,
                      const std::function<void(std::string_view)>& each) {
  // Each item runs from the opening tag up to, not including, the closing tag; the next search
  // resumes at the closing tag, and a missing close ends the walk.
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t pos = 0;
  for (;;) {
    size_t a = xml.find(open, pos);
    if (a == std::string::npos) break;
    size_t b = xml.find(close, a);
    if (b == std::string::npos) break;
    each(std::string_view(xml.data() + a, b - a));
    pos = b;
  }
}

}  // namespace

std::vector<ObjectInfo> parse_listing(const std::string& xml, std::string& next_token) {
  std::vector<ObjectInfo> out;
  for_each_element(xml, "Contents", [&](std::string_view item) {
    ObjectInfo o;
    o.key = xml_text(item, "Key");
    o.etag = unquote(xml_text(item, "ETag"));
    // Size text that does not parse gives 0.
    o.size = std::strtoull(xml_text(item, "Size").c_str(), nullptr, 10);
    out.push_back(std::move(o));
  });
  // The token is kept only when IsTruncated is "true"; an empty token tells list to stop.
  next_token = xml_text(xml, "IsTruncated") == "true" ? xml_text(xml, "NextContinuationToken") : "";
  return out;
}

std::vector<PartInfo> parse_parts(const std::string& xml, std::string& next_marker) {
  std::vector<PartInfo> out;
  for_each_element(xml, "Part", [&](std::string_view item) {
    PartInfo p;
    p.number = static_cast<int>(std::strtol(xml_text(item, "PartNumber").c_str(), nullptr, 10));
    p.etag = unquote(xml_text(item, "ETag"));
    p.size = std::strtoull(xml_text(item, "Size").c_str(), nullptr, 10);
    out.push_back(std::move(p));
  });
  // The marker is "" unless the answer is truncated, which ends list_parts' loop.
  next_marker = xml_text(xml, "IsTruncated") == "true" ? xml_text(xml, "NextPartNumberMarker") : "";
  return out;
}

// Returns (key, upload id) pairs; both markers are "" unless the answer is truncated.
std::vector<std::pair<std::string, std::string>> parse_uploads(const std::string& xml, std::string& next_key,
                                                               std::string& next_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_element(xml, "Upload", [&](std::string_view item) {
    out.emplace_back(xml_text(item, "Key"), xml_text(item, "UploadId"));
  });
  const bool truncated = xml_text(xml, "IsTruncated") == "true";
  next_key = truncated ? xml_text(xml, "NextKeyMarker") : "";
  next_id = truncated ? xml_text(xml, "NextUploadIdMarker") : "";
  return out;
}

// The base64 of the raw 16-byte digest, the form the Content-MD5 header takes.
std::string content_md5(const std::string& data) { return base64(md5_raw(data)); }

std::string md5_hex(const std::string& data) { return hex(md5_raw(data)); }

// With part_bytes 0 or a file smaller than part_bytes, the result is the plain hex MD5. Otherwise
// each part_bytes chunk gets its own MD5, whose raw digest feeds the outer one: a 20 MiB file with
// 8 MiB parts gives "<hex>-3", while a 16 MiB file gives "-2" because the empty part after the
// last full one is not counted.
std::string etag_of_file(const std::string& path, uint64_t part_bytes) {
  // A multipart object's ETag is the MD5 of its parts' MD5s, then "-" and
  // the number of parts.
  auto md5 = [] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    return ctx;
  };
  auto finish = [](EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), len);
  };
  File f = File::open_read(path);
  const uint64_t size = f.size();
  const bool multipart = part_bytes > 0 && size >= part_bytes;
  EVP_MD_CTX* whole = md5();
  EVP_MD_CTX* part = multipart ? md5() : nullptr;
  // One buffer per thread: most files of a release are small.
  thread_local std::string buf(256 << 10, '\0');
  uint64_t in_part = 0, parts = 0;
  try {
    for (;;) {
      size_t want = buf.size();
      // Reads stop at the part boundary so each part digest covers exactly part_bytes.
      if (multipart) want = static_cast<size_t>(std::min<uint64_t>(want, part_bytes - in_part));
      size_t n = f.read_some(buf.data(), want);
      if (n == 0) break;
      EVP_DigestUpdate(multipart ? part : whole, buf.data(), n);
      if (multipart && (in_part += n) == part_bytes) {
        std::string d = finish(part);
        EVP_DigestUpdate(whole, d.data(), d.size());
        part = md5(), in_part = 0, ++parts;
      }
    }
  } catch (...) {
    if (part) EVP_MD_CTX_free(part);
    EVP_MD_CTX_free(whole);
    throw;
  }
  if (multipart) {
    std::string d = finish(part);
    // A partial last part counts; an empty one is finished only to free its context.
    if (in_part > 0) EVP_DigestUpdate(whole, d.data(), d.size()), ++parts;
    return hex(finish(whole)) + "-" + std::to_string(parts);
  }
  return hex(finish(whole));
}

Bucket::Bucket(Config config, std::string bucket, http::HttpClient& client)
    : config_(std::move(config)), bucket_(std::move(bucket)), client_(client) {
  host_ = config_.endpoint.substr(config_.endpoint.find("//") + 2);
  // curl leaves a default port out of the Host header.
  if (starts_with(config_.endpoint, "http://") && ends_with(host_, ":80")) host_.resize(host_.size() - 3);
  if (starts_with(config_.endpoint, "https://") && ends_with(host_, ":443")) host_.resize(host_.size() - 4);
}

// Path-style addressing: "/<bucket>/<key>", the key encoded with '/' kept; an empty key addresses
// the bucket. Every call signs afresh with the current time and the SHA-256 of the whole body.
http::Response Bucket::send(const std::string& method, const std::string& key,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  SigningInput in;
  in.method = method;
  in.host = host_;
  in.path = "/" + uri_encode(bucket_, false) + (key.empty() ? "" : "/" + uri_encode(key, true));
  in.query = query;
  in.payload_hash = sha256_hex(body);
  in.amz_date = amz_now();
  in.region = config_.region;
  headers.emplace_back("x-amz-date", in.amz_date);
  headers.emplace_back("x-amz-content-sha256", in.payload_hash);
  // Added before signing, so the session token is signed too.
  if (!config_.credentials.session_token.empty())
    headers.emplace_back("x-amz-security-token", config_.credentials.session_token);
  // The signed header set is fixed here; anything added to req.headers later, such as the default
  // Content-Type, is sent but not signed.
  in.headers = headers;
  http::Request req;
  req.method = method;
  req.url = config_.endpoint + in.path;
  for (size_t i = 0; i < query.size(); ++i)
    req.url += (i ? "&" : "?") + uri_encode(query[i].first, false) +
               (query[i].second.empty() && method != "GET" ? "" : "=" + uri_encode(query[i].second, false));
  req.headers = std::move(headers);
  // Appended last, after the header list it covers is complete.
  req.headers.emplace_back("Authorization", authorization(in, config_.credentials));
  if (method == "PUT" || method == "POST") {
    bool typed = false;
    for (const auto& [k, v] : req.headers) typed = typed || to_lower_ascii(k) == "content-type";
    if (!typed) req.headers.emplace_back("Content-Type", "application/octet-stream");
  }
  req.body = body;
  req.connect_timeout = 30;
  req.read_timeout = 120;
  return client_.perform(req);
}

// Produces "what: HTTP 403 Code: Message" style text and keeps the status in the S3Error.
S3Error Bucket::failure(const std::string& what, const http::Response& r) const {
  return S3Error(what + ": HTTP " + std::to_string(r.status) +
                     (r.body.empty() ? "" : " " + error_summary(r.body)),
                 r.status);
}

// 404 means absent; the size limit is checked after the whole body has arrived, and exceeding it
// throws with status 200.
std::optional<std::string> Bucket::get(const std::string& key, size_t max_bytes) {
  http::Response r = send("GET", key);
  if (r.status == 404) return std::nullopt;
  if (r.status != 200) throw failure("GET " + key, r);
  if (r.body.size() > max_bytes) throw S3Error("GET " + key + ": larger than " + std::to_string(max_bytes) + " bytes", 200);
  return r.body;
}

std::optional<ObjectInfo> Bucket::head(const std::string& key) {
  http::Response r = send("HEAD", key);
  if (r.status == 404) return std::nullopt;
  if (r.status != 200) throw failure("HEAD " + key, r);
  ObjectInfo o;
  o.key = key;
  // A missing or unparsable Content-Length gives 0.
  o.size = std::strtoull(r.header("Content-Length").c_str(), nullptr, 10);
  o.etag = unquote(r.header("ETag"));
  // The SHA-256 stored as user metadata on the object, when present.
  o.sha256 = r.header("x-amz-meta-sha256");
  return o;
}

// ListObjectsV2 paging: each page's continuation token is sent back until none is given; after
// 100000 pages it throws with status 0.
std::vector<ObjectInfo> Bucket::list(const std::string& prefix) {
  std::vector<ObjectInfo> all;
  std::string token;
  for (int page = 0; page < 100000; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    http::Response r = send("GET", "", q);
    if (r.status != 200) throw failure("listing " + prefix, r);
    std::vector<ObjectInfo> items = parse_listing(r.body, token);
    all.insert(all.end(), items.begin(), items.end());
    if (token.empty()) return all;
  }
  throw S3Error("listing " + prefix + ": too many pages", 0);
}

void Bucket::put(const std::string& key, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  auto h = headers;
  // Lets the store reject a body that does not match; only 200 counts as success.
  h.emplace_back("Content-MD5", content_md5(body));
  http::Response r = send("PUT", key, {}, h, body);
  if (r.status != 200) throw failure("PUT " + key, r);
}

void Bucket::remove(const std::string& key) {
  http::Response r = send("DELETE", key);
  // 404 counts as success, so removing an absent key is not an error.
  if (r.status != 204 && r.status != 200 && r.status != 404) throw failure("DELETE " + key, r);
}

// Starts a multipart upload with POST ?uploads, headers sent with it; the returned UploadId is
// what upload_part, complete_multipart and abort_multipart need, and an answer without one throws.
std::string Bucket::create_multipart(const std::string& key,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Response r = send("POST", key, {{"uploads", ""}}, headers);
  if (r.status != 200) throw failure("starting the upload of " + key, r);
  std::string id = xml_text(r.body, "UploadId");
  if (id.empty()) throw S3Error("starting the upload of " + key + ": no UploadId in the answer", r.status);
  return id;
}

std::string Bucket::upload_part(const std::string& key, const std::string& upload_id, int number,
                                const std::string& body) {
  http::Response r = send("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}},
                          {{"Content-MD5", content_md5(body)}}, body);
  if (r.status != 200) throw failure("PUT part " + std::to_string(number) + " of " + key, r);
  // Returned as the header gave it, quotes included, and complete_multipart puts it back verbatim.
  return r.header("ETag");
}

void Bucket::complete_multipart(const std::string& key, const std::string& upload_id,
                                const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  // etags[i] is sent as part i + 1, so the vector must hold every part in order from part 1.
  for (size_t i = 0; i < etags.size(); ++i)
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  http::Response r = send("POST", key, {{"uploadId", upload_id}}, {{"Content-Type", "application/xml"}}, xml);
  // The store may answer 200 and still report an error in the body.
  if (r.status != 200 || r.body.find("<Error>") != std::string::npos) throw failure("completing " + key, r);
}

void Bucket::abort_multipart(const std::string& key, const std::string& upload_id) {
  http::Response r = send("DELETE", key, {{"uploadId", upload_id}});
  if (r.status != 204 && r.status != 200 && r.status != 404) throw failure("aborting the upload of " + key, r);
}

// A 404, the upload being gone, gives an empty list; more than 20 pages throws.
std::vector<PartInfo> Bucket::list_parts(const std::string& key, const std::string& upload_id) {
  std::vector<PartInfo> all;
  std::string marker;
  for (int page = 0; page < 20; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"uploadId", upload_id}};
    if (!marker.empty()) q.emplace_back("part-number-marker", marker);
    http::Response r = send("GET", key, q);
    if (r.status == 404) return {};
    if (r.status != 200) throw failure("listing the parts of " + key, r);
    auto items = parse_parts(r.body, marker);
    all.insert(all.end(), items.begin(), items.end());
    if (marker.empty()) return all;
  }
  throw S3Error("listing the parts of " + key + ": too many pages", 0);
}

// Lists (key, upload id) of multipart uploads under prefix, paging with both markers until
// key_marker comes back empty, for at most 1000 pages.
std::vector<std::pair<std::string, std::string>> Bucket::unfinished_uploads(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> all;
  std::string key_marker, id_marker;
  for (int page = 0; page < 1000; ++page) {
    std::vector<std::pair<std::string, std::string>> q{{"uploads", ""}, {"prefix", prefix}};
    if (!key_marker.empty()) q.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) q.emplace_back("upload-id-marker", id_marker);
    http::Response r = send("GET", "", q);
    if (r.status != 200) throw failure("listing the unfinished uploads under " + prefix, r);
    auto items = parse_uploads(r.body, key_marker, id_marker);
    all.insert(all.end(), items.begin(), items.end());
    if (key_marker.empty()) return all;
  }
  throw S3Error("listing the unfinished uploads under " + prefix + ": too many pages", 0);
}

}  // namespace tesmor::publish::s3
