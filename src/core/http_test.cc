#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tesmor::http {
namespace {

// A TCP socket bound to an ephemeral loopback port; port receives the port.
int bound_loopback_socket(int& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return s;
}

// A server that keeps a response alive with one byte every 50 ms gets past
// the low-speed limit; the total time limit still ends the request.
TEST(HttpClient, TotalTimeLimitEndsATrickle) {
  int port = 0;
  int listener = bound_loopback_socket(port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop && ::send(c, "x", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(c);
  });
  Client client;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/m.json";
  req.read_timeout = 5;
  req.total_timeout = 0.5;
  auto t0 = std::chrono::steady_clock::now();
  try {
    client.perform(req);
    ADD_FAILURE() << "the trickle was read to its end";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.what();
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 2.0);
  stop = true;
  server.join();
  ::close(listener);
}

// A port nobody listens on: a URLError whose text says the connection was
// refused, as the publisher shows it.
TEST(HttpClient, RefusedConnectionIsAUrlError) {
  int port = 0;
  int s = bound_loopback_socket(port);
  ASSERT_GE(s, 0);
  ::close(s);
  Client client;
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/auth/k/";
  try {
    client.perform(req);
    ADD_FAILURE() << "a closed port answered";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kUrl);
    EXPECT_EQ(std::string(e.what()), "<urlopen error [Errno 111] Connection refused>");
  }
}

// A server that answers every request with head_for(path), counting them.
class RedirectServer {
 public:
  explicit RedirectServer(std::function<std::string(const std::string& path)> head_for)
      : head_for_(std::move(head_for)) {
    listener_ = bound_loopback_socket(port_);
    ::listen(listener_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
        std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::string path = req.substr(req.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        ++requests;
        std::string head = head_for_(path) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RedirectServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::atomic<int> requests{0};

 private:
  std::function<std::string(const std::string&)> head_for_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A CDN may redirect; a loop of redirects ends after a few, and a redirect
// may not leave http(s).
TEST(HttpClient, RedirectsAreBounded) {
  RedirectServer loop([](const std::string& path) {
    if (path == "/file") return std::string("HTTP/1.1 200 OK\r\n");
    if (path == "/elsewhere") return std::string("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n");
    int n = std::stoi(path.substr(path.rfind('/') + 1));
    return "HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(n + 1) + "\r\n";
  });
  Client client;
  Request req;
  req.url = loop.url("/hop/0");
  EXPECT_THROW(client.perform(req), HttpError);
  EXPECT_EQ(loop.requests, 6);  // the request and 5 redirects
  req.url = loop.url("/elsewhere");
  EXPECT_THROW(client.perform(req), HttpError);
}

}  // namespace
}  // namespace tesmor::http
