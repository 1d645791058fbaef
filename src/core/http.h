// HTTP over libcurl. One Client holds one curl handle, so consecutive
// requests to the same server reuse its connection (keep-alive).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tesmor::http {

// How a request failed, in the order callers tell failures apart.
enum class ErrorKind {
  kStatus,   // the server answered with a final status outside 200-299
  kUrl,      // the request could not be carried out (resolve, connect, TLS...)
  kTimeout,  // no data within the read time-out
  kOs,       // another operating-system error (connection reset...)
  kOther,    // anything else (truncated body...)
};

class HttpError : public Error {
 public:
  // name: a readable, stable name for the kind ("HTTPError", "URLError",
  // "TimeoutError", "ConnectionResetError", "IncompleteRead", ...).
  // reason: the short cause (for kUrl the text inside "<urlopen error ...>").
  HttpError(ErrorKind kind, std::string name, std::string message, std::string reason = "",
            long status = 0);
  ErrorKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  long status() const { return status_; }

 private:
  ErrorKind kind_;
  std::string name_, reason_;
  long status_;
};

struct FormPart {
  std::string name;
  std::string value;         // field value, or file content when file_path is empty
  std::string file_path;     // stream this file as the part's content
  std::string filename;      // non-empty: a file part
  std::string content_type;  // for file parts
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // POST or PUT body (with a Content-Type header of the caller's)
  std::vector<FormPart> form;   // multipart/form-data body, when not empty
  double connect_timeout = 60;  // seconds to establish the connection
  double read_timeout = 60;     // seconds without any data before giving up
  double total_timeout = 0;     // seconds for the whole request (0: no limit)
  // Called as the request body goes out: bytes sent so far and in all.
  std::function<void(uint64_t sent, uint64_t total)> upload_progress;
};

struct Response {
  long status = 0;
  std::string reason;  // reason phrase of the final response
  std::string body;  // filled unless the body went to a sink
  // Header fields of the final response, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The last value of the named field (any case), "" when absent.
  std::string header(std::string_view name) const;
};

// Receives the body as it arrives. Called only for a final response; may
// throw to abort the transfer (the exception reaches the caller unchanged).
using BodySink = std::function<void(const char* data, size_t len)>;
// Called once with the final response's status and reason before the first
// body byte.
using HeadersSeen = std::function<void(const Response& head)>;

// What a caller of HTTP needs; Client is the real one, tests put in fakes.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs the request, following redirects. Any final status is returned;
  // transport failures throw HttpError. With a sink, the body goes to it
  // instead of Response::body.
  virtual Response perform(const Request& req, const BodySink& sink = nullptr,
                           const HeadersSeen& on_headers = nullptr) = 0;
};

class Client : public HttpClient {
 public:
  explicit Client(std::string user_agent = "");
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response perform(const Request& req, const BodySink& sink = nullptr,
                   const HeadersSeen& on_headers = nullptr) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string user_agent_;
};

// HttpError of kind kStatus for a response ("HTTP Error 404: Not Found").
HttpError status_error(const Response& r);

// Standard reason phrase of a status code ("" if unknown).
const char* reason_phrase(long status);

}  // namespace tesmor::http
