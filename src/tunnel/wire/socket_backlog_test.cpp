// A tunnel's control frames wait behind little: an answer held whole goes in fragments, so a pong
// comes before its end; the socket holds little unsent (keepalive_broker_test.cpp measures that
// against a third-party broker).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "testing/raw_http_peer.h"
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
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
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

}  // namespace
}  // namespace velk::tunnel
