/*
 * Carries out the update client's network work: requests built against a shared deadline, retried
 * downloads of whole files and byte ranges, manifest download and validation, a small signature
 * fetch, a HEAD probe and a raw TCP reachability test. Every request goes through request(), which
 * cuts its time limits to what is left of deadline_. download and download_range store strong
 * ETags in etags_ through remember_etag, and download_range reads them back to send If-Range.
 * with_retries runs the attempts and waits n seconds after failed attempt n. Failures are mapped
 * to Python-style exception names so callers can report them in that form.
 */
#include "update/transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tesmor::update {

// EACCES and EPERM both map to PermissionError, and any errno not listed here maps to the generic
// "OSError".
const char* os_error_name(int err) {
  switch (err) {
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case EPIPE: return "BrokenPipeError";
    case ETIMEDOUT: return "TimeoutError";
    case EINTR: return "InterruptedError";
    case ECHILD: return "ChildProcessError";
    case ESRCH: return "ProcessLookupError";
    default: return "OSError";
  }
}


// The bare throw rethrows the exception now being handled, so this must run inside a catch block.
// An exception not derived from std::exception is not caught here and leaves the function. The
// final return is reached only when an HttpError's kind matches none of the switch cases.
Failure classify_current_exception() {
  try {
    throw;
  } catch (const http::HttpError& e) {
    switch (e.kind()) {
      case http::ErrorKind::kStatus:
        return {FailureKind::kStatus, e.name(), e.what(), e.status(), e.reason()};
      case http::ErrorKind::kUrl: return {FailureKind::kUrl, e.name(), e.what(), 0, e.reason()};
      case http::ErrorKind::kTimeout:
      case http::ErrorKind::kOs: return {FailureKind::kTimeoutOrOs, e.name(), e.what()};
      case http::ErrorKind::kOther: return {FailureKind::kOther, e.name(), e.what()};
    }
  } catch (const OsError& e) {
    return {FailureKind::kTimeoutOrOs, os_error_name(e.code()), e.what()};
  } catch (const ManifestError& e) {
    return {FailureKind::kOther, "ValueError", e.what()};
  } catch (const std::exception& e) {
    return {FailureKind::kOther, "Exception", e.what()};
  }
  return {FailureKind::kOther, "Exception", "unknown error"};
}

// now() counts seconds since the steady clock's epoch, so only differences between readings mean
// anything, for example deadline minus now.
Clock Clock::real() {
  return {[] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
          },
          [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          }};
}

// For the assumed 8 MiB (8388608 bytes) the limit is 30 + 8388608 / 131072 = 94 seconds, and for
// one 262144-byte block it is 32 seconds.
double download_seconds(uint64_t bytes) {
  return kDownloadFloorSeconds + static_cast<double>(bytes) / kDownloadBytesPerSecond;
}

// client_ points into owned_, and the infinite deadline means request() never refuses a request
// for lack of time.
Transport::Transport()
    : owned_(std::make_unique<http::Client>(kUserAgent)), client_(owned_.get()),
      clock_(Clock::real()), deadline_(std::numeric_limits<double>::infinity()) {}

// The injected client is not owned, so it must outlive this Transport.
Transport::Transport(http::HttpClient& client, Clock clock)
    : client_(&client), clock_(std::move(clock)),
      deadline_(std::numeric_limits<double>::infinity()) {}

Transport::~Transport() = default;

void Transport::wait(double seconds) { clock_.sleep(seconds); }

// Example: with deadline 100, now 97 and seconds 10, the connect, read and total limits all become
// 3. When no time is left, the kTimeout error is thrown before anything is sent, and a retrying
// caller meets it again on each attempt.
http::Request Transport::request(const std::string& url, double seconds) const {
  double left = deadline_ - clock_.now();
  if (left <= 0)
    throw http::HttpError(http::ErrorKind::kTimeout, "TimeoutError",
                          "the update's time budget is used up", "timed out");
  http::Request r;
  r.url = url;
  r.connect_timeout = std::min(seconds, left);
  r.read_timeout = std::min(seconds, left);
  r.total_timeout = std::min(seconds, left);
  return r;
}

namespace {

// A response that carries no status (a non-HTTP URL) counts as 200.
long status_of(const http::Response& r) { return r.status ? r.status : 200; }

// Only 200 to 299 inclusive counts as success, so redirects and 1xx answers count as failures.
bool success(long status) { return status >= 200 && status <= 299; }

// A 403 or 404: the object is not there (an object store answers 403 for
// a key it does not have when listing is not public). Asking again would not
// change that.
bool not_there(const std::exception_ptr& e) {
  // The failure is rethrown only to inspect its type; any non-HTTP failure, such as a time-out, is
  // treated as worth retrying.
  try {
    std::rethrow_exception(e);
  } catch (const http::HttpError& h) {
    return h.kind() == http::ErrorKind::kStatus && (h.status() == 403 || h.status() == 404);
  } catch (...) {
    return false;
  }
}

// Runs attempt(n) for n = 1..max_retries, waiting n seconds after a failed
// attempt that is not the last; rethrows the last failure. With
// final_when_missing, a 403 or 404 ends the attempts at once.
template <typename T, typename Fn, typename OnFail>
T with_retries(int max_retries, Fn attempt, OnFail on_fail,
               const std::function<void(double)>& wait, bool final_when_missing = false) {
  // Trace with max_retries 3: attempt 1 fails, wait(1); attempt 2 fails, wait(2); attempt 3 fails
  // with no wait, and that failure is rethrown. on_fail runs inside the catch, so it may use a
  // bare throw to read the failure. With final_when_missing, a 403 or 404 breaks out before any
  // wait.
  std::exception_ptr last;
  for (int n = 1; n <= max_retries; ++n) {
    try {
      return attempt(n);
    } catch (...) {
      last = std::current_exception();
      on_fail(n);
      if (final_when_missing && not_there(last)) break;
      if (n < max_retries) wait(n);
    }
  }
  // With max_retries below 1 the loop body never runs and last stays empty.
  if (!last) throw Error("no attempt was made (max_retries < 1)");
  std::rethrow_exception(last);
}

}  // namespace

void Transport::remember_etag(const std::string& url, const http::Response& head) {
  std::string etag = head.header("ETag");
  // A weak ("W/") validator is skipped because If-Range requires a strong one, and ETags from
  // failed answers are not kept.
  if (!success(status_of(head)) || etag.empty() || starts_with(etag, "W/")) return;
  // The whole map is dropped once it grows past 10000 URLs, which bounds memory. Range requests
  // for the dropped URLs then go without If-Range until a new answer supplies an ETag.
  if (etags_.size() > 10000) etags_.clear();
  etags_[url] = etag;
}

void Transport::download(const std::string& url, const std::string& dest, int max_retries,
                         uint64_t expected_bytes) {
  // An expected_bytes of 0 falls back to kAssumedFileBytes, which gives a 94-second limit.
  double seconds = download_seconds(expected_bytes ? expected_bytes : kAssumedFileBytes);
  std::string parent = dir_name(dest);
  if (!parent.empty()) make_dirs(parent);
  with_retries<void>(
      max_retries,
      [&](int) {
        std::optional<File> out;
        auto on_headers = [&](const http::Response& head) {
          // dest is opened (and truncated) only once a 2xx status is seen, so an error page's body
          // is dropped by sink and never overwrites dest.
          if (success(head.status)) out.emplace(File::open_write(dest));
          remember_etag(url, head);
        };
        auto sink = [&](const char* data, size_t len) {
          if (out) out->write_all(data, len);
        };
        http::Response r = client_->perform(request(url, seconds), sink, on_headers);
        // This checks r.status directly, without status_of, so a response carrying status 0 is
        // treated as a failure here.
        if (!success(r.status)) throw http::status_error(r);
        // After a 2xx answer whose header callback did not open dest, dest is still created or
        // truncated here, so it always exists after success.
        if (!out) out.emplace(File::open_write(dest));
        out->close();
      },
      [](int) {}, [this](double s) { wait(s); }, true);
}

namespace {

// Whether a 206's Content-Range ("bytes 0-9/100") answers start-end: the
// same range, or the same start up to the end of a shorter object.
bool range_matches(const std::string& content_range, uint64_t start, uint64_t end) {
  // Example: asking 0-262143 of a 100000-byte object, "bytes 0-99999/100000" matches because b + 1
  // equals the total. "bytes 5-9/100" fails because the start differs.
  std::string_view v = strip(content_range);
  if (!starts_with(v, "bytes ")) return false;
  v.remove_prefix(6);
  unsigned long long a = 0, b = 0, total = 0;
  char star = 0;
  std::string text(v);
  if (std::sscanf(text.c_str(), "%llu-%llu/%llu", &a, &b, &total) == 3) {
    return a == start && (b == end || (b < end && b + 1 == total));
  }
  if (std::sscanf(text.c_str(), "%llu-%llu/%c", &a, &b, &star) == 3 && star == '*') return a == start && b == end;
  return false;
}

}  // namespace

bool Transport::download_range(const std::string& url, const std::string& dest,
                               uint64_t byte_start, uint64_t byte_end, int max_retries) {
  return with_retries<bool>(
      max_retries,
      [&](int) {
        // The time limit is sized from the inclusive range length, end - start + 1.
        http::Request req = request(url, download_seconds(byte_end - byte_start + 1));
        req.headers.emplace_back(
            "Range", "bytes=" + std::to_string(byte_start) + "-" + std::to_string(byte_end));
        // If the object has changed, the store answers 200 with the whole new object, and the else
        // branch below then replaces dest.
        if (auto it = etags_.find(url); it != etags_.end()) req.headers.emplace_back("If-Range", it->second);
        std::optional<File> out;
        bool partial = false;
        // open_for runs both from the header callback and after perform; the out guard makes the
        // second call a no-op. The second call covers a client that delivered no header callback.
        auto open_for = [&](const http::Response& head) {
          long status = status_of(head);
          if (!success(status) || out) return;
          partial = status == 206;
          if (partial) {
            std::string got = head.header("Content-Range");
            // This throw happens inside the attempt, so a mismatched range counts as one failed
            // attempt and is retried.
            if (!range_matches(got, byte_start, byte_end))
              throw Error("the server answered bytes " + std::to_string(byte_start) + "-" +
                          std::to_string(byte_end) + " with " +
                          (got.empty() ? std::string("no Content-Range") : "'" + first_chars(got, 80) + "'"));
            // dest is opened read-write without truncation and positioned at byte_start, so the
            // bytes outside the range stay as they are.
            out.emplace(File::open_read_write(dest));
            out->seek(byte_start);
          } else {
            out.emplace(File::open_write(dest));
          }
          remember_etag(url, head);
        };
        auto on_headers = [&](const http::Response& head) { open_for(head); };
        auto sink = [&](const char* data, size_t len) {
          if (out) out->write_all(data, len);
        };
        http::Response r = client_->perform(req, sink, on_headers);
        long status = status_of(r);
        if (!success(status)) throw http::status_error(r);
        open_for(r);
        // out is always set here, because a 2xx status passed to open_for opens dest in both
        // branches.
        out->close();
        return partial;
      },
      [](int) {}, [this](double s) { wait(s); }, true);
}

namespace {

// An empty string also passes, so a 0-byte body and a whitespace-only body get the same "empty
// response" error.
bool ascii_space_only(const std::string& s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

// The names are passed through py_repr, joined with ", " and put in brackets, as in "['version',
// 'files']".
std::string missing_fields_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(names[i]);
  }
  return out + "]";
}

}  // namespace

void Transport::fetch_manifest(const std::string& url, rapidjson::Document& out, int max_retries,
                               std::string* raw) {
  with_retries<void>(
      max_retries,
      [&](int) {
        // The body is read whole, up to the parser's size limit.
        std::string body;
        auto sink = [&](const char* data, size_t len) {
          // The size check runs before appending, so an oversized manifest is abandoned
          // mid-transfer rather than buffered whole.
          if (body.size() + len > kJsonMaxBytes)
            throw ManifestError("manifest larger than " + std::to_string(kJsonMaxBytes >> 20) +
                                " MiB");
          body.append(data, len);
        };
        http::Response r = client_->perform(request(url, kManifestSeconds), sink);
        long status = status_of(r);
        if (!success(status)) throw http::status_error(r);
        // The validation order decides which error is reported: status, then blankness, UTF-8 and
        // JSON syntax, object type, required fields, and finally the type of "files".
        if (ascii_space_only(body)) throw ManifestError("empty response (0 bytes)");
        rapidjson::Document doc;
        try {
          require_utf8(body);
          parse_json(body, doc);
        } catch (const Error& e) {
          // Only the first 200 bytes are quoted, after repair to valid UTF-8, since the body may
          // not be UTF-8 and the cut may split a character.
          std::string snippet = to_valid_utf8(std::string_view(body).substr(0, 200));
          throw ManifestError("non-JSON response: " + py_repr(snippet), e.what());
        }
        if (!doc.IsObject())
          throw ManifestError(std::string("manifest is not an object, got ") + json_type_name(doc));
        std::vector<std::string> missing;
        for (const char* name : {"app_name", "version", "files"})
          if (!doc.HasMember(name)) missing.push_back(name);
        if (!missing.empty()) throw ManifestError("missing required fields: " + missing_fields_text(missing));
        const rapidjson::Value& files = doc["files"];
        if (!files.IsObject())
          throw ManifestError(std::string("'files' field is not an object, got ") + json_type_name(files));
        // out is swapped in only after every check has passed, so on failure it keeps its previous
        // contents. Not setting final_when_missing means a 404 manifest is still retried.
        out.Swap(doc);
        if (raw) *raw = std::move(body);
      },
      [&](int n) {
        std::string text;
        try {
          // The bare throw is valid here because with_retries calls on_fail from inside its catch
          // block.
          throw;
        } catch (const std::exception& e) {
          text = e.what();
        }
        print_line("[Update] Fetch manifest attempt " + std::to_string(n) + "/" +
                   std::to_string(max_retries) + " failed: " + text);
      },
      [this](double s) { wait(s); });
}

// One attempt with no retries. The size limit aborts the transfer as soon as the body would exceed
// max_bytes.
std::string Transport::fetch_small(const std::string& url, size_t max_bytes, double seconds) {
  std::string body;
  http::Response r = client_->perform(request(url, seconds), [&](const char* data, size_t len) {
    if (body.size() + len > max_bytes)
      throw Error("response larger than " + std::to_string(max_bytes) + " bytes");
    body.append(data, len);
  });
  long status = status_of(r);
  if (status < 200 || status > 299) throw http::status_error(r);
  return body;
}

// The probe retries on its own, with a fixed 1-second wait. Non-2xx answers are handled the same
// way whether the client returns them or throws them: 403 and 404 end the probe at once. Otherwise
// the last reason seen is returned, and it is empty when max_retries is below 1.
std::pair<bool, std::string> Transport::url_head_ok(const std::string& url, double timeout,
                                                     int max_retries) {
  std::string reason;
  for (int n = 1; n <= max_retries; ++n) {
    try {
      http::Request req = request(url, timeout);
      req.method = "HEAD";
      http::Response r = client_->perform(req);
      long status = status_of(r);
      if (success(status)) return {true, "HTTP " + std::to_string(status)};
      reason = "HTTP " + std::to_string(status);
      if (status == 404 || status == 403) return {false, reason};
    } catch (...) {
      Failure f = classify_current_exception();
      if (f.kind == FailureKind::kStatus) {
        reason = "HTTP " + std::to_string(f.status);
        if (f.status == 404 || f.status == 403) return {false, reason};
      } else if (f.kind == FailureKind::kOther) {
        // Only kOther failures carry their text, cut to 40 characters; URL, time-out and OS
        // failures report just their name.
        reason = f.name + ": " + first_chars(f.text, 40);
      } else {
        reason = f.name;
      }
    }
    if (n < max_retries) wait(1);
  }
  return {false, reason};
}

namespace {

struct ParsedUrl {
  std::string scheme, host;
  std::optional<long> port;
};

// The parts of a URL the pre-check needs, with urllib.parse's rules: the
// host is lower-cased, an invalid port throws.
ParsedUrl parse_url(const std::string& url) {
  ParsedUrl p;
  size_t colon = url.find(':');
  size_t rest = 0;
  // A scheme is taken only when it starts with a letter and uses letters, digits, '+', '-' and
  // '.'. Otherwise parsing continues from position 0.
  if (colon != std::string::npos && colon > 0) {
    bool scheme_ok = std::isalpha(static_cast<unsigned char>(url[0]));
    for (size_t i = 0; i < colon && scheme_ok; ++i) {
      char c = url[i];
      scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme_ok) {
      p.scheme = to_lower_ascii(url.substr(0, colon));
      rest = colon + 1;
    }
  }
  if (url.compare(rest, 2, "//") != 0) return p;
  size_t start = rest + 2;
  size_t end = url.find_first_of("/?#", start);
  std::string netloc = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = netloc.rfind('@');
  if (at != std::string::npos) netloc = netloc.substr(at + 1);
  std::string port_text;
  if (!netloc.empty() && netloc[0] == '[') {
    size_t close = netloc.find(']');
    if (close == std::string::npos) throw Error("Invalid IPv6 URL");
    p.host = netloc.substr(1, close - 1);
    size_t pc = netloc.find(':', close);
    if (pc != std::string::npos) port_text = netloc.substr(pc + 1);
  } else {
    size_t pc = netloc.find(':');
    p.host = netloc.substr(0, pc);
    if (pc != std::string::npos) port_text = netloc.substr(pc + 1);
  }
  p.host = to_lower_ascii(p.host);
  if (!port_text.empty()) {
    for (char c : port_text)
      if (!std::isdigit(static_cast<unsigned char>(c))) throw Error("Port could not be cast to integer value");
    // The length test comes before stol, so a long run of digits cannot overflow. An empty port
    // ("host:") leaves port unset.
    if (port_text.size() > 5 || std::stol(port_text) > 65535) throw Error("Port out of range 0-65535");
    p.port = std::stol(port_text);
  }
  return p;
}

// Connects to one address within timeout seconds.
bool connect_within(const addrinfo* ai, double timeout) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // poll waits for the socket to become writable, restarting on EINTR with the remaining time
    // recomputed. A time-out (pr == 0) leaves ok false, and SO_ERROR gives the outcome of the
    // connect.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left < 0) left = 0;
      int pr = ::poll(&pfd, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The check fails open: a URL that cannot be parsed, has no host or uses another scheme returns
// true, so a false result means resolution failed or no address accepted a connection.
bool can_reach_server(const std::string& update_url, double timeout) {
  ParsedUrl u;
  long port;
  try {
    u = parse_url(update_url);
    if (u.host.empty()) return true;
    // A missing or zero port falls back to 443 or 80.
    if (u.scheme == "https") port = u.port.value_or(0) ? *u.port : 443;
    else if (u.scheme == "http") port = u.port.value_or(0) ? *u.port : 80;
    else return true;
  } catch (const std::exception&) {
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(u.host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return false;
  bool ok = false;
  // The addresses are tried in resolver order, each with the full timeout, until one connects.
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = connect_within(ai, timeout);
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace tesmor::update
