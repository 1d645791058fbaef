// Everything the update client sends over the network: the TCP reachability
// pre-check, the release manifest download with its validation, the HEAD
// probe of a version folder, whole-file and single-block (Range) downloads.
// Each has its own attempts, time-out and back-off so that a start-up check
// against a dead server gives up within seconds.
#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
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



class Transport {
 public:
  // Waits between attempts; replaceable so tests need not sleep.
  std::function<void(double seconds)> sleep;

  Transport();

  // GET url into dest (parent folders created once, before the attempts).
  void download(const std::string& url, const std::string& dest, int max_retries = 3);
  // GET bytes byte_start..byte_end (inclusive) into the existing dest at
  // byte_start. False when the server answered with the whole file instead,
  // which then replaces dest.
  bool download_range(const std::string& url, const std::string& dest, uint64_t byte_start,
                      uint64_t byte_end, int max_retries = 3);
  // GET and validate a release manifest; prints one line per failed attempt.
  // raw, when given, receives the exact bytes of the accepted body.
  void fetch_manifest(const std::string& url, rapidjson::Document& out, int max_retries = 3,
                      std::string* raw = nullptr);
  // HEAD url: (true, "HTTP 200") or (false, reason).
  std::pair<bool, std::string> url_head_ok(const std::string& url, double timeout = 5.0,
                                           int max_retries = 2);

 private:
  void wait(double seconds);
  http::Client client_;
};

// Raw TCP connect to the host and port of update_url: false only when the
// server is certainly unreachable.
bool can_reach_server(const std::string& update_url, double timeout = 2.0);

}  // namespace tesmor::update
