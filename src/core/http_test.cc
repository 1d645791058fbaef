#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace tesmor::http
