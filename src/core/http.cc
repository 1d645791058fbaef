/*
 * Runs HTTP requests through one reused libcurl easy handle and turns the outcome into Response
 * values or HttpError exceptions named after Python's urllib errors. perform resets the handle,
 * configures it from a Request, and hands one Transfer record to two callbacks. on_header rebuilds
 * the reason and header list for every response in a redirect chain. on_body reports the status
 * once, then sends body bytes to the sink or into Response::body. An exception thrown inside a
 * callback is stored and rethrown after curl returns, ahead of any transport error.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/text.h"

namespace tesmor::http {

HttpError::HttpError(ErrorKind kind, std::string name, std::string message, std::string reason,
                     long status)
    : Error(std::move(message)), kind_(kind), name_(std::move(name)), reason_(std::move(reason)),
      status_(status) {}

// Unknown codes give "", which status_error uses only when the server sent no reason of its own.
const char* reason_phrase(long s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Every field is scanned and the last match wins, so a repeated field yields its final value; only
// names are compared case-insensitively.
std::string Response::header(std::string_view name) const {
  std::string wanted = to_lower_ascii(std::string(name)), value;
  for (const auto& [k, v] : headers)
    if (to_lower_ascii(k) == wanted) value = v;
  return value;
}

HttpError status_error(const Response& r) {
  // A 404 without a server reason gives "HTTP Error 404: Not Found"; an unlisted code with none
  // ends in ": " and nothing after it.
  std::string reason = r.reason.empty() ? reason_phrase(r.status) : r.reason;
  return HttpError(ErrorKind::kStatus, "HTTPError",
                   "HTTP Error " + std::to_string(r.status) + ": " + reason, reason, r.status);
}

namespace {

// curl_global_init must run once before any handle exists; call_once ensures that even when
// Clients are built on several threads.
std::once_flag global_init;

// Shared by both callbacks of one perform call through curl's user pointer. It lives on perform's
// stack, so it is valid only during curl_easy_perform.
struct Transfer {
  Response* resp;
  const BodySink* sink;
  const HeadersSeen* on_headers;
  bool headers_reported = false;
  std::exception_ptr error;
  CURL* curl;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // curl delivers one header line per call, line ending included, so the ending is trimmed first.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with(line, "HTTP/")) {
    // A new response (after a redirect or a 100 Continue): start over.
    t->resp->reason.clear();
    t->resp->headers.clear();
    // For "HTTP/1.1 404 Not Found" the reason is everything after the second space, "Not Found"; a
    // status line with no second space leaves it empty.
    size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) t->resp->reason = std::string(strip(line.substr(sp2 + 1)));
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0 &&
                                            t->resp->headers.size() < 200) {
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(strip(line.substr(colon + 1))));
  }
  // Returning the full length accepts the line; any other count would make curl abort.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    // The first body chunk belongs to the final response, so the status is read here and
    // on_headers runs before the sink sees a byte.
    if (!t->headers_reported) {
      t->headers_reported = true;
      long code = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
      t->resp->status = code;
      if (t->on_headers && *t->on_headers) (*t->on_headers)(*t->resp);
    }
    if (t->sink && *t->sink) (*t->sink)(data, len);
    else t->resp->body.append(data, len);
  } catch (...) {
    // An exception cannot unwind through curl's C code, so it is stored and the transfer is
    // stopped; perform rethrows it.
    t->error = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

HttpError transport_error(CURLcode rc, CURL* curl, const char* errbuf) {
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  // Reaching the request phase means the connection was made (a reused
  // connection has no connect time of its own, but does have this one).
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  std::string detail = *errbuf ? errbuf : curl_easy_strerror(rc);
  auto url_error = [&](std::string reason) {
    return HttpError(ErrorKind::kUrl, "URLError", "<urlopen error " + reason + ">", reason);
  };
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out before the request phase counts as a failure to connect (URLError); after it,
      // as a read time-out.
      if (pretransfer_us <= 0) return url_error("timed out");
      return HttpError(ErrorKind::kTimeout, "TimeoutError", "timed out", "timed out");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return url_error("[Errno -2] Name or service not known");
    case CURLE_COULDNT_CONNECT:
      return url_error(os_errno ? errno_text(static_cast<int>(os_errno)) : detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError(ErrorKind::kOther, "ValueError", "unknown url: " + detail, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return url_error(detail);
    case CURLE_GOT_NOTHING:
      return HttpError(ErrorKind::kOs, "RemoteDisconnected",
                       "Remote end closed connection without response",
                       "Remote end closed connection without response");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      std::string text = os_errno ? errno_text(static_cast<int>(os_errno)) : detail;
      // ECONNRESET and EPIPE get the names of Python's matching OSError subclasses; any other
      // errno stays a plain OSError.
      const char* name = os_errno == ECONNRESET ? "ConnectionResetError"
                         : os_errno == EPIPE    ? "BrokenPipeError"
                                                : "OSError";
      return HttpError(ErrorKind::kOs, name, text, text);
    }
    case CURLE_PARTIAL_FILE:
      return HttpError(ErrorKind::kOther, "IncompleteRead", detail, detail);
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      return HttpError(ErrorKind::kOs, "OSError", detail, detail);
    default:
      return HttpError(ErrorKind::kOther, "HTTPException", detail, detail);
  }
}

}  // namespace

// Keeps curl.h out of the header; the handle lives from the constructor to the destructor.
struct Client::Impl {
  CURL* curl = nullptr;
};

Client::Client(std::string user_agent) : impl_(new Impl), user_agent_(std::move(user_agent)) {
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->curl = curl_easy_init();
  if (!impl_->curl) throw Error("cannot create an HTTP handle");
}

Client::~Client() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

Response Client::perform(const Request& req, const BodySink& sink, const HeadersSeen& on_headers) {
  CURL* c = impl_->curl;
  // Clears every option left by an earlier request, so the settings below are the whole
  // configuration.
  curl_easy_reset(c);  // keeps the connection cache
  Response resp;
  Transfer t{&resp, &sink, &on_headers, false, nullptr, c};
  // Must outlive curl_easy_perform. It is zeroed so that an empty message can be detected and
  // curl_easy_strerror used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops curl from using signals for time-outs, which threaded use requires.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A few redirects at most, and never from https down to http.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  const bool secure = to_lower_ascii(req.url.substr(0, 8)) == "https://";
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, secure ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Seconds become whole milliseconds, rounded up: 2.5 gives 2500 and 0.0001 gives 1.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(req.connect_timeout * 1000)));
  // No data for read_timeout seconds aborts the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds with a floor of 1: 0.2 becomes 1 and 30.5 becomes 31.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(std::ceil(req.read_timeout))));
  // A server that keeps sending a byte now and then is cut off here.
  if (req.total_timeout > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     std::max(1L, static_cast<long>(std::ceil(req.total_timeout * 1000))));
  if (!user_agent_.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());

  struct curl_slist* headers = nullptr;
  // Each pair becomes one "Name: value" line.
  for (auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for uploads.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  // NOBODY makes curl send HEAD and read no body.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // A non-empty form takes precedence over body. Each part streams from file_path when that is
    // set, otherwise it sends value from memory.
    if (!req.form.empty()) {
      mime = curl_mime_init(c);
      for (const FormPart& p : req.form) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        if (!p.file_path.empty()) curl_mime_filedata(part, p.file_path.c_str());
        else curl_mime_data(part, p.value.data(), p.value.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    } else {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      // The explicit size lets the body contain NUL bytes; req.body is borrowed and stays alive
      // until perform returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  } else if (req.method == "PUT") {
    // PUT goes out as a POST with its method name replaced, so the body is sent the same way.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    // Other methods, such as DELETE, change only the request line and send no body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (req.upload_progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.upload_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                     +[](void* data, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) -> int {
                       auto& fn = *static_cast<const std::function<void(uint64_t, uint64_t)>*>(data);
                       if (total > 0) fn(static_cast<uint64_t>(sent), static_cast<uint64_t>(total));
                       return 0;
                     });
  }
  CURLcode rc = curl_easy_perform(c);
  // Both lists are freed before anything is thrown, so neither leaks on failure.
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  // A callback's own exception takes precedence, since curl's resulting write error would only
  // hide it.
  if (t.error) std::rethrow_exception(t.error);
  if (rc != CURLE_OK) throw transport_error(rc, c, errbuf);
  long code = 0;
  // Read again because a response without a body never reaches on_body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = code;
  // A bodiless response, such as a HEAD reply, still gets its single on_headers call here.
  if (!t.headers_reported && on_headers) on_headers(resp);
  return resp;
}

}  // namespace tesmor::http
