// Everything the update client sends over the network: the TCP reachability
// pre-check, the release manifest download with its validation, the HEAD
// probe of a version folder, whole-file and single-block (Range) downloads.
// Each has its own attempts, time-out and back-off so that a start-up check
// against a dead server gives up within seconds.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/http.h"

namespace tesmor::update {

constexpr const char* kUserAgent = "Vantorelle-Updater";

// A downloaded manifest that is not acceptable ("empty response (0 bytes)",
// "non-JSON response: ...", ...). cause() holds the decoding or parsing error
// text when there was one.
class ManifestError : public Error {
 public:
  explicit ManifestError(const std::string& what, std::string cause = "")
      : Error(what), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// Python's name of the OSError subclass for an errno value.
const char* os_error_name(int err);

// How a caller classifies a failure of the transport.
enum class FailureKind { kStatus, kUrl, kTimeoutOrOs, kOther };
struct Failure {
  FailureKind kind;
  std::string name;  // "HTTPError", "URLError", "TimeoutError", "ValueError"...
  std::string text;  // the error's text
  long status = 0;   // for kStatus
  std::string reason;  // for kUrl
};
// Classifies the exception in flight (call inside a catch block).
Failure classify_current_exception();



// Time as the update client sees it; real() is the steady clock and a real
// sleep, tests put in a clock that only moves when told.
struct Clock {
  std::function<double()> now;  // seconds, monotonic
  std::function<void(double seconds)> sleep;
  static Clock real();
};

// Total time allowed for one request: the manifest, the HEAD probe, and file
// and block downloads, which get a floor plus one second per 128 KiB.
constexpr double kManifestSeconds = 10;
constexpr double kProbeSeconds = 5;
constexpr double kDownloadFloorSeconds = 30;
constexpr double kDownloadBytesPerSecond = 131072;
// Size assumed for a whole file of unknown size: files this large or larger
// are block-level in a release manifest and carry their size.
constexpr uint64_t kAssumedFileBytes = uint64_t{8} << 20;
double download_seconds(uint64_t bytes);

class Transport {
 public:
  // The libcurl client and the real clock.
  Transport();
  Transport(http::HttpClient& client, Clock clock);
  ~Transport();

  const Clock& clock() const { return clock_; }
  // No request runs past this point of clock().now() (default: none); one
  // that would start after it fails with a time-out at once.
  void set_deadline(double at) { deadline_ = at; }

  // GET url into dest (parent folders created once, before the attempts).
  // expected_bytes (0: unknown) sizes the request's time limit.
  void download(const std::string& url, const std::string& dest, int max_retries = 3,
                uint64_t expected_bytes = 0);
  // GET bytes byte_start..byte_end (inclusive) into the existing dest at
  // byte_start. False when the server answered with the whole file instead,
  // which then replaces dest. A partial answer must carry exactly the range
  // asked for; once an answer for url gave an ETag, later ranges are asked
  // with If-Range, so bytes of a replaced object are never mixed with the
  // old ones (the store then sends the whole new object).
  bool download_range(const std::string& url, const std::string& dest, uint64_t byte_start,
                      uint64_t byte_end, int max_retries = 3);
  // GET and validate a release manifest; prints one line per failed attempt.
  // raw, when given, receives the body exactly as received.
  void fetch_manifest(const std::string& url, rapidjson::Document& out, int max_retries = 3,
                      std::string* raw = nullptr);
  // GET of a small text (a signature file): one attempt of at most
  // `seconds`, at most max_bytes of body; throws on any failure.
  std::string fetch_small(const std::string& url, size_t max_bytes, double seconds);
  // HEAD url: (true, "HTTP 200") or (false, reason).
  std::pair<bool, std::string> url_head_ok(const std::string& url, double timeout = 5.0,
                                           int max_retries = 2);

  // Waits seconds on clock().
  void wait(double seconds);

 private:
  // Keeps the strong ETag of a successful answer for url.
  void remember_etag(const std::string& url, const http::Response& head);
  // A request of at most `seconds`, shortened to the deadline.
  http::Request request(const std::string& url, double seconds) const;
  std::unique_ptr<http::HttpClient> owned_;
  http::HttpClient* client_;
  Clock clock_;
  double deadline_;
  std::map<std::string, std::string> etags_;
};

// Raw TCP connect to the host and port of update_url: false only when the
// server is certainly unreachable.
bool can_reach_server(const std::string& update_url, double timeout = 2.0);

}  // namespace tesmor::update
