// A broker that stops reading while large answers are written to it: the tunnel ends no sooner
// than its idle limit and the supervisor connects anew, and an unpublish does not wait on the
// write that hangs.
#include <future>

#include <gtest/gtest.h>

#include "daemon/foundation/text.h"
#include "testing/growing_limits.h"
#include "testing/tcp_table.h"
#include "tunnel/publisher_test_support.h"

namespace velk::tunnel {
namespace {

using velk::testing::BrokerScript;
using velk::testing::BrokerStep;
using namespace std::chrono_literals;

// A broker that stops reading while the first sizeable answers are written to it, so that the
// writes and the heartbeat's pings behind them hang.
class StalledBrokerTest : public PublisherTest {
 protected:
  StalledBrokerTest() { project.write("big.bin", std::string(kResponseCap, 'b')); }

  // Publishes against a broker that reads 256 KiB, then stops; with `chatter` it still sends a
  // text frame every 100 ms, so that only the stalled send shows the peer is gone. False when the
  // tunnel ended before the broker stopped reading: the stall was never set up. That is a late
  // set-up only when the idle limit had passed since the requests went out (a busy host kept the
  // answers from the broker for that long); an end before is the fault itself, and fails here.
  bool publish_stalled(TunnelTimings timings, bool chatter) {
    BrokerScript stalled;
    stalled.read_limit = 256 * 1024;
    stalled.steps = {BrokerStep::await_frames(1), BrokerStep::ack("https://app.example/")};
    for (int i = 0; chatter && i < 300; ++i) {
      stalled.steps.push_back(BrokerStep::pause(100ms));
      stalled.steps.push_back(BrokerStep::text(R"({"type":"pong"})"));
    }
    broker.script(stalled);
    session_ = broker.session_count();
    auto c = config();
    c.timings = timings;
    if (!manager.publish_sync(std::move(c), project.path())) {
      ADD_FAILURE() << "not published";
      return false;
    }
    // Four answers of 11 MB in Base64, far more than the socket buffers between take. Every sign
    // of life the tunnel may count comes after the first request went out: its silence, or a send
    // that stopped moving, ends it no sooner than the idle limit after that.
    asked_ = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      if (!broker.send_text(session_, request_frame("big" + std::to_string(i), "GET", "/big.bin"))) {
        ADD_FAILURE() << "the request was not sent";
        return false;
      }
    }
    EXPECT_TRUE(
        broker.wait_for([&](const auto& s) { return s[session_].reading_stopped || s[session_].ended; }, 60s));
    if (broker.sessions()[session_].reading_stopped) return true;
    if (broker.sessions()[session_].ended) expect_no_end_before(timings.idle_limit);
    return false;
  }

  // Whatever ended the stalled tunnel, it came no sooner than `idle_limit` after the requests.
  void expect_no_end_before(std::chrono::milliseconds idle_limit) {
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session_].hung_up_at.has_value(); }, 30s));
    EXPECT_GE(*broker.sessions()[session_].hung_up_at - asked_, idle_limit)
        << "the tunnel ended before its idle limit";
  }

  std::size_t session_ = 0;
  std::chrono::steady_clock::time_point asked_;
};

TEST_F(StalledBrokerTest, TheTunnelEndsWithinTheIdleLimitAndTheSupervisorReconnects) {
  for (const bool chatter : {false, true}) {
    SCOPED_TRACE(chatter ? "the broker still sends" : "the broker is silent");
    logs.clear();
    auto timings = quiet_timings();
    timings.ping_interval = 200ms;
    bool stalled = false;
    for (const auto limit : velk::testing::growing_limits(1s)) {
      timings.idle_limit = limit;
      if ((stalled = publish_stalled(timings, chatter))) break;
      ASSERT_TRUE(manager.unpublish_sync("app-1"));
    }
    ASSERT_TRUE(stalled) << "the broker never stopped reading before the idle limit";
    const auto stalled_at = std::chrono::steady_clock::now();
    // Ended, and replaced by a new connection whose handshake comes in.
    ASSERT_TRUE(broker.wait_for(
        [&](const auto& s) { return s.size() > session_ + 1 && !s[session_ + 1].frames.empty(); }, 30s))
        << logs.text();
    expect_no_end_before(timings.idle_limit);
    // The idle limit, the grace of the end, the back-off and a poll (about 5 s), with room for a
    // loaded machine; a tunnel that never ends is not replaced within the 30 s above at all.
    EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, 19s + timings.idle_limit);
    const auto stalled_for = velk::daemon::foundation::duration_debug_text(timings.idle_limit);
    EXPECT_TRUE(logs.contains(chatter ? "WARN velk_tunnel::tunnel_client: tunnel WebSocket send stalled for " +
                                            stalled_for + "; forcing reconnect application_id=app-1"
                                      : "; forcing reconnect application_id=app-1"))
        << logs.text();
    EXPECT_TRUE(eventually([&] { return logs.contains("tunnel reconnected application_id=app-1"); }));
    EXPECT_EQ(fetch_through(session_ + 1, "/hello.txt", "r1"), "hello from the folder");
    EXPECT_EQ(manager.unpublish_sync("app-1"), true);
  }
}

TEST_F(StalledBrokerTest, UnpublishReturnsWhileTheBrokerHoldsAWriteUp) {
  ASSERT_TRUE(publish_stalled(quiet_timings(), false));
  // The tunnel's writes hang: its socket holds bytes that the broker's shut window keeps back.
  ASSERT_TRUE(eventually([&] { return velk::testing::window_shut_toward(cloud.port()); }, 60s));
  const auto started = std::chrono::steady_clock::now();
  auto unpublished = std::async(std::launch::async, [&] { return manager.unpublish_sync("app-1"); });
  ASSERT_EQ(unpublished.wait_for(30s), std::future_status::ready) << logs.text();
  EXPECT_EQ(unpublished.get(), true);
  // The end's grace and the close's (about 4 s), with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_TRUE(broker.wait_for([&](const auto& s) { return s[session_].ended; }));
  EXPECT_FALSE(logs.contains("tunnel reconnected"));
}

}  // namespace
}  // namespace velk::tunnel
