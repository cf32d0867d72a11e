// The local app server's time limits and connection cap, with the limits scaled down: heads and
// bodies that stop, idle connections, clients that stop reading, and forwarding clients admitted
// past the cap.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/half_sent_clients.h"
#include "testing/raw_socket.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/local_server/local_app_server_test_support.h"

namespace velk::tunnel {
namespace {

namespace fs = std::filesystem;
using local_server_test_support::LocalAppServerTest;

// True once the server has ended the connection (everything it sent read away first).
bool closed_by_server(int fd, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST_F(LocalAppServerTest, AHalfSentRequestHeadIsDroppedAtItsTimeLimit) {
  write("index.html", "<p>top</p>");
  auto server = start_limited();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(velk::testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
  EXPECT_EQ(get(server.port(), "/").body, "<p>top</p>");
}

// The head limit covers the body too, from the request's first byte, also for a request that
// came behind another and was read with it.
TEST_F(LocalAppServerTest, ARequestWhoseBodyStopsIsDroppedAtTheHeadLimit) {
  write("index.html", "<p>top</p>");
  fs::create_directories(project());
  // An idle limit far past the wait below, so that only the head limit can end the connection.
  LocalAppServerLimits limits;
  limits.request_head = std::chrono::milliseconds(300);
  limits.idle = std::chrono::minutes(5);
  auto server = start_local_app_server(runtime, served_folder_at(project()), 0, limits);
  ASSERT_TRUE(server.has_value());
  for (const bool behind_another : {false, true}) {
    const int fd = velk::testing::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    const std::string stopped = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_TRUE(velk::testing::send_all(fd, (behind_another ? "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "") + stopped));
    EXPECT_TRUE(closed_by_server(fd)) << behind_another;
    ::close(fd);
  }
  EXPECT_EQ(get(server->port(), "/").body, "<p>top</p>");
}

TEST_F(LocalAppServerTest, AnIdleKeepAliveConnectionIsClosedAtItsTimeLimit) {
  write("index.html", "<p>top</p>");
  auto server = start_limited();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  // Requests that keep coming are served on the one connection.
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    ASSERT_TRUE(velk::testing::send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(velk::testing::recv_until(fd, reply, "<p>top</p>")) << i;
  }
  EXPECT_TRUE(closed_by_server(fd));
  ::close(fd);
}

TEST_F(LocalAppServerTest, AClientThatStopsReadingIsDroppedAtTheIdleLimit) {
  fs::create_directories(project());
  {
    const int fd = ::open((project() / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} * 1024 * 1024), 0);
    ::close(fd);
  }
  auto server = start_limited();
  const int fd = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(velk::testing::send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // What the socket buffers held arrives, then the end: far less than the 64 MiB promised.
  const timeval patience{20, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  std::size_t received = 0;
  for (;;) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_LT(received, std::size_t{64} * 1024 * 1024);
}

TEST_F(LocalAppServerTest, PastTheCapNewConnectionsAreClosedAtOnce) {
  write("index.html", "<p>top</p>");
  auto server = start_limited(4, std::chrono::milliseconds(1500));
  velk::testing::HalfSentClients held(server.port(), 4);
  ASSERT_EQ(held.opened(), 4u);
  // Connections are accepted in order, so the fifth finds the four in: it is closed unanswered.
  const int fifth = velk::testing::connect_loopback(server.port());
  ASSERT_GE(fifth, 0);
  ASSERT_TRUE(velk::testing::send_all(fifth, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string reply;
  EXPECT_FALSE(velk::testing::recv_until(fifth, reply, "\r\n"));
  EXPECT_EQ(reply, "");
  ::close(fifth);
  // Once the held ones time out, requests are answered again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held.still_open() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(held.still_open(), 0u);
  EXPECT_EQ(get(server.port(), "/").body, "<p>top</p>");
}

// A forwarding client of this process is admitted past the cap that other clients filled, on every
// connection it opens, while another plain client is still closed at once.
TEST_F(LocalAppServerTest, AForwardingClientsConnectionsAreAdmittedPastTheCap) {
  write("index.html", "<p>top</p>");
  auto server = start_limited(4, std::chrono::milliseconds(5000));
  velk::testing::HalfSentClients held(server.port(), 4);
  ASSERT_EQ(held.opened(), 4u);
  const auto url = build_local_url(server.port(), "/", "");
  ASSERT_TRUE(url.has_value());
  auto client = build_http_client(runtime.next_context());
  // Eight at once, so that the client opens connections beside its first.
  std::vector<std::future<int>> statuses;
  for (int i = 0; i < 8; ++i) {
    auto answered = std::make_shared<std::promise<int>>();
    statuses.push_back(answered->get_future());
    client->fetch(LocalRequest{"GET", *url, {}, std::nullopt, {}}, {},
                  [answered](LocalResponse response) { answered->set_value(response.status); });
  }
  for (auto& status : statuses) EXPECT_EQ(status.get(), 200);
  const int plain = velk::testing::connect_loopback(server.port());
  ASSERT_GE(plain, 0);
  ASSERT_TRUE(velk::testing::send_all(plain, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string reply;
  EXPECT_FALSE(velk::testing::recv_until(plain, reply, "\r\n"));
  ::close(plain);
}

}  // namespace
}  // namespace velk::tunnel
