#include "testing/tcp_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/raw_socket.h"

namespace velk::testing {
namespace {

std::uint16_t local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

std::optional<TcpRow> row(std::uint16_t local, std::uint16_t remote) {
  for (const auto& r : tcp_sockets()) {
    if (r.local_port == local && r.remote_port == remote) return r;
  }
  return std::nullopt;
}

template <class Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A connection over loopback whose accepting side reads nothing, its receive buffer small.
struct Unread {
  Unread() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int small = 16 * 1024;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    port = local_port_of(listener);
    client = connect_loopback(port);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Unread() {
    ::close(client);
    ::close(server);
    ::close(listener);
  }
  int listener = -1, client = -1, server = -1;
  std::uint16_t port = 0;
};

TEST(TcpTableTest, ShowsWhatAPeerHasNotReadAndAWindowShutOnTheWriter) {
  Unread c;
  ASSERT_GE(c.server, 0);
  const std::uint16_t client_port = local_port_of(c.client);
  ASSERT_TRUE(send_all(c.client, std::string(1000, 'x')));
  ASSERT_TRUE(eventually([&] {
    const auto r = row(c.port, client_port);
    return r && r->rx_queue == 1000;
  }));
  EXPECT_EQ(row(c.port, client_port)->state, kTcpEstablished);
  EXPECT_NE(row(client_port, c.port)->timer, kZeroWindowProbeTimer);

  // Written until nothing more goes: the reader's window is shut and the writer probes it.
  ::fcntl(c.client, F_SETFL, ::fcntl(c.client, F_GETFL) | O_NONBLOCK);
  const std::string block(64 * 1024, 'y');
  while (::send(c.client, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
  }
  EXPECT_TRUE(eventually([&] {
    const auto r = row(client_port, c.port);
    return r && r->timer == kZeroWindowProbeTimer && r->tx_queue > 0;
  }));
}

}  // namespace
}  // namespace velk::testing
