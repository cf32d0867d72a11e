// A tunnel's heartbeat and its reader's end: pings both ways, the idle limit and what restarts it,
// and the broker's close or dropped connection ending the reader.
#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/foundation/text.h"
#include "tunnel/connection/connection_test_support.h"

namespace velk::tunnel {
namespace {

TEST_F(TunnelConnectionTest, FirstPingGoesOutAtOnce) {
  auto handle = start(config());  // one ping per minute
  ASSERT_TRUE(wait_for_frames(0, 2));
  EXPECT_EQ(broker.sessions()[0].texts().at(1), R"({"type":"ping"})");
  EXPECT_TRUE(logs.contains("sending tunnel ping application_id=app-1"));
}

TEST_F(TunnelConnectionTest, PingsFollowAtTheIntervalAndPongsKeepTheTunnelUp) {
  auto c = config();
  c.timings.ping_interval = 100ms;
  c.timings.idle_limit = 1500ms;
  auto handle = start(c);
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    const auto texts = s[0].texts();
    return std::count(texts.begin(), texts.end(), R"({"type":"ping"})") >= 20;
  }));
  EXPECT_FALSE(handle.is_finished());
}

TEST_F(TunnelConnectionTest, SilentBrokerEndsTheReaderWithTheIdleWarning) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/")}, false));
  auto c = config();
  c.timings.idle_limit = 2s;
  auto handle = start(c);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: tunnel WebSocket idle for " +
                            daemon::foundation::duration_debug_text(c.timings.idle_limit) +
                            "; forcing reconnect application_id=app-1"));
  EXPECT_TRUE(logs.contains("stopping tunnel heartbeat application_id=app-1"));
  // The write half was closed with a close frame.
  EXPECT_TRUE(broker.wait_for([](const auto& s) {
    return !s[0].frames.empty() && s[0].frames.back().kind == BrokerFrame::Kind::Close;
  }));
}

TEST_F(TunnelConnectionTest, BinaryFramesAreIgnoredButRestartTheIdleDeadline) {
  // Six binary frames a quarter of the idle limit apart span one and a half limits; a marker
  // frame after them is only handled while the reader still runs. A busy host would have to hold
  // the broker three quarters of a limit past a pause to end the reader early.
  std::vector<BrokerStep> s{BrokerStep::await_frames(1), BrokerStep::ack("https://x/")};
  for (int i = 0; i < 6; ++i) {
    s.push_back(BrokerStep::pause(500ms));
    s.push_back(BrokerStep::binary("\x01\x02"));
  }
  s.push_back(BrokerStep::text(R"({"type":"marker"})"));
  broker.script(steps(s, false));
  auto c = config();
  c.timings.idle_limit = 2s;
  auto handle = start(c);
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_EQ(logs.count("ignoring unexpected binary tunnel frame"), 6u);
  EXPECT_TRUE(logs.contains("ignoring unknown tunnel frame envelope_type=marker"));
  EXPECT_TRUE(logs.contains("tunnel WebSocket idle for " +
                            daemon::foundation::duration_debug_text(c.timings.idle_limit)));
}

// A request of megabytes on a slow link comes in over several idle limits, its bytes arriving all
// along: the broker is not idle, and the tunnel reads the request whole and answers it.
TEST_F(TunnelConnectionTest, AMessageStillComingInKeepsTheTunnelPastTheIdleLimit) {
  auto c = config();
  c.timings.idle_limit = 1500ms;
  auto handle = start(c);
  // The heartbeat's first ping and its pong: from here on only the request comes in.
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    return std::ranges::count(s[0].frames, BrokerFrame::Kind::Text, &BrokerFrame::kind) >= 2;
  }));
  const std::string body(480 * 1024, 'A');
  const auto began = std::chrono::steady_clock::now();
  // About 650 KB, 16 KiB every 150 ms: six seconds, four idle limits.
  const auto request = request_frame("slow", "POST", "/upload", "", nlohmann::json::object(), body);
  ASSERT_TRUE(broker.send_text_in_pieces(0, request, 16 * 1024, 150ms));
  ASSERT_GE(std::chrono::steady_clock::now() - began, 3 * c.timings.idle_limit);
  const auto answers = responses(0, 1, 30s);
  ASSERT_EQ(answers.size(), 1u) << logs.text();
  EXPECT_EQ(answers[0]["requestId"], "slow");
  EXPECT_EQ(logs.count("tunnel WebSocket idle"), 0u);
  EXPECT_EQ(broker.session_count(), 1u);
}

TEST_F(TunnelConnectionTest, WebSocketPingIsAnsweredWithItsPayload) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/"), BrokerStep::ping("P-123")}));
  auto handle = start(config());
  ASSERT_TRUE(broker.wait_for([](const auto& s) {
    for (const auto& f : s[0].frames) {
      if (f.kind == BrokerFrame::Kind::Pong) return true;
    }
    return false;
  }));
  const auto sessions = broker.sessions();
  for (const auto& f : sessions[0].frames) {
    if (f.kind == BrokerFrame::Kind::Pong) {
      EXPECT_EQ(f.payload, "P-123");
    }
  }
}

TEST_F(TunnelConnectionTest, PeerCloseEndsTheReader) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/"), BrokerStep::close()}));
  auto handle = start(config());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("INFO velk_tunnel::tunnel_client: tunnel WebSocket closed by peer application_id=app-1"));
}

TEST_F(TunnelConnectionTest, CloseRightAfterTheHandshakeStillGivesAHandle) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::close()}));
  auto handle = start(config());
  EXPECT_FALSE(handle.public_url());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("tunnel WebSocket closed by peer"));
}

TEST_F(TunnelConnectionTest, DroppedConnectionEndsTheReader) {
  broker.script(steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/"), BrokerStep::await_frames(2),
                       BrokerStep::drop()}));
  auto handle = start(config());
  ASSERT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_TRUE(logs.contains("tunnel WebSocket closed by peer") || logs.contains("tunnel read error"));
}

}  // namespace
}  // namespace velk::tunnel
