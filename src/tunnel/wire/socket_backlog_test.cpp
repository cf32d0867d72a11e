// A tunnel's control frames wait behind little: an answer held whole goes in fragments, so a pong
// comes before its end; the socket holds little unsent (keepalive_broker_test.cpp measures that
// against a third-party broker), and so do the local server's and the forwarding client's sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "testing/raw_socket.h"
#include "testing/tcp_table.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/wire/socket_backlog.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using FrameKind = velk::testing::BrokerFrame::Kind;

class SocketBacklogTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

// An answer of 8 MiB held whole (as one of unknown length is) goes to a broker reading 2 MiB a
// second as a message in fragments of a streamed answer's size: a WebSocket ping the broker sends
// once a megabyte of it came is answered before the message ends, not behind the megabytes of it
// still to come. Whether the kernel or the tunnel holds the socket's unsent bytes to the mark.
TEST_P(SocketBacklogTest, APingIsAnsweredBeforeTheEndOfALargeAnswerHeldWhole) {
  velk::testing::RawHttpPeer peer;
  peer.answer("/big", velk::testing::RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  velk::testing::BrokerScript slow;
  slow.read_rate = 2 * 1024 * 1024;
  broker.script(slow);
  broker.condense_texts([](std::string_view text) { return std::string(text.substr(0, 200)); });
  auto c = config(peer.port());
  c.timings.forwarding.streamed_above = SIZE_MAX;
  c.timings.kernel_holds_unsent = GetParam();
  auto handle = start(c);
  const std::size_t session = broker.session_count() - 1;
  const auto read_before = broker.sessions()[session].bytes_read;
  ASSERT_TRUE(broker.send_text(session, request_frame("big", "GET", "/big")));
  ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].bytes_read >= read_before + (1 << 20); }, 60s));
  ASSERT_TRUE(broker.send_ping(session, "mid"));
  const auto ordered = [&](const velk::testing::BrokerSession& s) {
    const auto pong = std::find_if(s.frames.begin(), s.frames.end(), [](const auto& f) { return f.kind == FrameKind::Pong; });
    const auto answer = std::find_if(s.frames.begin(), s.frames.end(), [](const auto& f) {
      return f.kind == FrameKind::Text && f.payload.starts_with(R"({"type":"http.response")");
    });
    return std::pair{pong, answer};
  };
  ASSERT_TRUE(broker.wait_for(
      [&](const auto& s) {
        const auto [pong, answer] = ordered(s[session]);
        return pong != s[session].frames.end() && answer != s[session].frames.end();
      },
      60s));
  const auto sessions = broker.sessions();
  const auto [pong, answer] = ordered(sessions[session]);
  EXPECT_EQ(pong->payload, "mid");
  EXPECT_LT(pong - sessions[session].frames.begin(), answer - sessions[session].frames.begin())
      << "the pong came behind the whole answer";
}

INSTANTIATE_TEST_SUITE_P(UnsentHeld, SocketBacklogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ByTheKernel" : "ByTheTunnel");
                         });

// The socket's unsent bytes as the kernel has them: none on a fresh connection, what a peer that
// reads nothing leaves unsent once its window is shut (no more than the mark and a segment where
// the kernel holds them to it), none once it has read all; none known of a closed descriptor.
TEST(SocketBacklog, UnsentBytesAreWhatThePeerWasNotSentAndTheMarkBoundsThem) {
  std::uint16_t port = 0;
  const int listener = velk::testing::listen_loopback(1, port);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS);
  const int reader = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(reader, 0);
  const int small = 16 * 1024;
  ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(unsent_bytes(writer), std::optional<std::size_t>(0));
  ASSERT_EQ(limit_unsent(writer, kUnsentLowWater), UnsentLimit::Kernel);

  const std::string chunk(64 * 1024, 'u');
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = ::send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) break;
    written += static_cast<std::size_t>(n);
  }
  const auto held = unsent_bytes(writer);
  ASSERT_TRUE(held.has_value());
  EXPECT_GT(*held, 0u);
  EXPECT_LE(*held, kUnsentLowWater + chunk.size());
  EXPECT_LT(written, 4u << 20) << "the writes were not held to the mark";

  std::string sink(1 << 20, '\0');
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (got < written && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(reader, sink.data(), sink.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, written);
  EXPECT_EQ(unsent_bytes(writer), std::optional<std::size_t>(0));
  ::close(reader);
  ::close(writer);
  ::close(listener);
  EXPECT_FALSE(unsent_bytes(writer).has_value());
}

// What a socket toward `port` holds unacknowledged once its peer's shut window keeps its bytes
// back: the most seen over a second from then on, as its writer fills what the kernel takes. None
// when no such socket came within the set-up's wait.
std::optional<std::size_t> held_toward(std::uint16_t port) {
  const auto shut_by = std::chrono::steady_clock::now() + 30s;
  while (!velk::testing::window_shut_toward(port)) {
    if (std::chrono::steady_clock::now() > shut_by) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& row : velk::testing::tcp_sockets()) {
      if (row.remote_port == port && row.state == velk::testing::kTcpEstablished) most = std::max(most, row.tx_queue);
    }
    std::this_thread::sleep_for(10ms);
  }
  return most;
}

// Little more than the mark and a segment: a send buffer the kernel grew for a peer that reads
// nothing holds megabytes (4 MB on loopback without the mark).
constexpr std::size_t kHeldAtMost = 512 * 1024;

// A client that asks the local server for a file of 64 MiB and reads nothing finds little of it
// in the server's socket: the rest waits with the server, in the file.
TEST(LocalSocketBacklog, AClientThatReadsNothingHoldsLittleOfALargeFileInTheServersSocket) {
  velk::testing::TempDir project;
  {
    const int fd = ::open((project.path() / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} * 1024 * 1024), 0);
    ::close(fd);
  }
  TunnelRuntime runtime{2, "velk-tunnel-test"};
  auto server = start_local_app_server(runtime, project.path(), 0);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  const int client = velk::testing::connect_loopback(server->port());
  ASSERT_GE(client, 0);
  sockaddr_in own{};
  socklen_t size = sizeof own;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &size), 0);
  ASSERT_TRUE(velk::testing::send_all(client, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto held = held_toward(ntohs(own.sin_port));
  ::close(client);
  ASSERT_TRUE(held.has_value()) << "the client's window never shut";
  EXPECT_LE(*held, kHeldAtMost);
}

// A request's body of 8 MiB forwarded to a local application that reads nothing (it never even
// accepts the connection): the forwarding client's socket holds little of it.
TEST_F(TunnelTest, ALocalAppThatReadsNothingHoldsLittleOfARequestsBodyInTheForwardingSocket) {
  std::uint16_t port = 0;
  const int listener = velk::testing::listen_loopback(4, port);
  ASSERT_GE(listener, 0);
  // The forwarding's own limits far off: a busy host's set-up ends none of it.
  auto c = config(port);
  c.timings.forwarding.request_limit = 120s;
  c.timings.forwarding.send_limit = 120s;
  auto handle = start(std::move(c));
  const std::size_t session = broker.session_count() - 1;
  const std::string body = daemon::foundation::base64_encode(std::string(8 << 20, 'p'));
  ASSERT_TRUE(broker.send_text(session, request_frame("post", "POST", "/upload", "", nlohmann::json::object(), body)));
  const auto held = held_toward(port);
  ::close(listener);
  ASSERT_TRUE(held.has_value()) << "the local app's window never shut";
  EXPECT_LE(*held, kHeldAtMost);
}

}  // namespace
}  // namespace velk::tunnel
