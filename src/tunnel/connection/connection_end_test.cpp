// A tunnel's end: shutdown returns soon while what is queued drains for a reader that keeps
// reading, up to the end's limit; a failed write of its own ends it; answers a broker's close
// leaves unsent are said once.
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/connection/connection_test_support.h"

namespace velk::tunnel {
namespace {

TEST_F(TunnelConnectionTest, ShutdownReturnsOnceTheReaderHasEnded) {
  auto handle = start(config());
  handle.shutdown();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(logs.contains("tunnel cancellation received application_id=app-1"));
  // A ping being sent is let finish in the background, then the heartbeat stops.
  EXPECT_TRUE(eventually([&] { return logs.contains("stopping tunnel heartbeat"); }));
  bool done = false;
  handle.async_shutdown([&] { done = true; });
  EXPECT_TRUE(done);  // already ended: at once
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }));

  // Not once the connection has: with megabytes queued for a slow but steady reader, it drains
  // for seconds after the cancel (up to the end's 10 s limit), and shutdown returns before that,
  // the connection still open and the broker still reading.
  auto draining = queue_answers_for_a_slow_reader(2 * 1024 * 1024, 1);
  ASSERT_TRUE(draining);
  draining->shutdown();
  const bool open = connection_to(cloud.port()) >= 0;
  const bool reading = !broker.sessions()[1].ended;
  EXPECT_TRUE(draining->is_finished());
  EXPECT_TRUE(open) << "shutdown returned only once the connection was closed";
  EXPECT_TRUE(reading) << "shutdown returned only once the broker's connection was over";
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[1].ended; }, 30s));
}

TEST_F(TunnelConnectionTest, DroppedHandleCancelsTheReader) {
  { auto handle = start(config()); }
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel cancellation received application_id=app-1"); }));
  EXPECT_TRUE(broker.wait_for([](const auto& s) {
    return s[0].ended && !s[0].frames.empty() && s[0].frames.back().kind == BrokerFrame::Kind::Close;
  }));
}

// A peer that reads slowly but steadily when the tunnel ends still gets every answer queued for
// it, then the close frame: only sends that stop moving are cut.
TEST_F(TunnelConnectionTest, AnEndingTunnelLetsASlowReaderTakeEveryQueuedFrameAndTheClose) {
  auto handle = queue_answers_for_a_slow_reader(128 * 1024);
  ASSERT_TRUE(handle);
  handle->shutdown();
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 30s));
  EXPECT_EQ(answers_received(), 4u);
  const auto session = broker.sessions()[0];
  ASSERT_FALSE(session.frames.empty());
  EXPECT_EQ(session.frames.back().kind, BrokerFrame::Kind::Close);
}

// A peer that reads slowly but steadily, with megabytes of answers queued for it: shutdown
// returns within the end's grace, what is queued drains in the background, and the socket is
// reset at the end's limit however steadily the peer goes on reading.
TEST_F(TunnelConnectionTest, ShutdownReturnsSoonAndTheDrainIsCutAtTheLimitForASlowSteadyReader) {
  // Steady enough that every look of the end sees progress; the answers take about a minute.
  auto handle = queue_answers_for_a_slow_reader(2 * 1024 * 1024);
  ASSERT_TRUE(handle);
  const auto cancelled = std::chrono::steady_clock::now();
  handle->shutdown();
  const auto returned = std::chrono::steady_clock::now();
  EXPECT_TRUE(handle->is_finished());
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 60s));
  const auto ended = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::fprintf(stderr, "shutdown returned after %lld ms; the broker's connection ended after %lld ms\n",
               static_cast<long long>(ms(returned - cancelled)), static_cast<long long>(ms(ended - cancelled)));
  // About 2 s, and 10 s: generous bounds for a loaded machine.
  EXPECT_LT(returned - cancelled, 6s);
  EXPECT_LT(ended - cancelled, 20s);
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: tunnel end still sending after 10s; resetting the "
                            "connection application_id=app-1"))
      << logs.text();
  EXPECT_LT(answers_received(), 3u);  // cut short
}

// A frame of the tunnel's own that cannot be written (its socket shut for writing, while reading
// still works and the broker keeps its side open) ends the tunnel at once, and the broker sees the
// connection go, rather than a tunnel that reads on and answers nothing until the idle limit.
TEST_F(TunnelConnectionTest, AFailedWriteOfItsOwnFramesEndsTheTunnel) {
  auto script = steps({BrokerStep::await_frames(1), BrokerStep::ack("https://x/")});
  script.hold_after_end_of_stream = true;
  broker.script(script);
  auto c = config();
  c.timings.ping_interval = 100ms;
  auto handle = start(c);
  ASSERT_TRUE(wait_for_frames(0, 2));  // the handshake frame and the first ping
  const int fd = connection_to(cloud.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }, 10s)) << logs.text();
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: tunnel WebSocket send failed; forcing reconnect "
                            "application_id=app-1"))
      << logs.text();
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 10s));
}

// A broker that closes with dozens of answers queued for it (it stopped reading, then reads
// again to see its close answered): the answers the close left unsent are said once, with their
// count, not one warning each; each answer either reached the broker or is in that count.
TEST_F(TunnelConnectionTest, AnswersDroppedByTheBrokersCloseAreSaidOnceWithTheirCount) {
  velk::testing::TempDir site;
  // Larger together than the sockets' buffers hold, so most wait in the tunnel's queue.
  site.write("page.bin", std::string(512 * 1024, 'p'));
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  broker.script(stalled);
  auto handle = start(config(server->port()));
  constexpr std::size_t kRequests = 40;
  for (std::size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(broker.send_text(0, request_frame("r" + std::to_string(i), "GET", "/page.bin")));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("proxied tunnel request to local app") >= kRequests; }));
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].reading_stopped; }));
  ASSERT_TRUE(broker.send_close(0));
  ASSERT_TRUE(broker.resume_reading(0));
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 30s));
  const std::string dropped = "WARN velk_tunnel::tunnel_client: tunnel connection closed with answers still queued; "
                              "dropped them application_id=app-1 dropped=";
  ASSERT_TRUE(eventually([&] { return logs.contains(dropped); }, 10s)) << logs.text();
  // An answer made after the close (its body still being read then) is dropped as it comes, and
  // said in the debug log.
  const auto accounted = [&] {
    std::size_t count = answers_received();
    for (const auto& line : logs.lines()) {
      if (const auto at = line.find(" dropped="); at != std::string::npos) count += std::stoul(line.substr(at + 9));
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return accounted() == kRequests; }, 10s)) << accounted() << "\n" << logs.text();
  EXPECT_EQ(logs.count(dropped), 1u);
  EXPECT_EQ(logs.count("failed to write tunnel response frame"), 0u);
  EXPECT_LT(answers_received(), kRequests / 2);
}

}  // namespace
}  // namespace velk::tunnel
