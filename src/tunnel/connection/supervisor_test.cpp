#include "tunnel/connection/supervisor.h"

#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "tunnel/publisher_test_support.h"

namespace velk::tunnel {
namespace {

using velk::testing::BrokerScript;
using velk::testing::BrokerStep;
using velk::testing::loopback_port_refuses;
using namespace std::chrono_literals;

TEST(ReconnectBackoff, DoublesFromOneSecondUpToTheCap) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> table = {
      {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30}, {63, 30}, {64, 30},
      {std::numeric_limits<std::uint32_t>::max(), 30}};
  for (const auto& [failures, seconds] : table) EXPECT_EQ(reconnect_backoff_seconds(failures, 30), seconds) << failures;
  EXPECT_EQ(reconnect_backoff_seconds(70, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(AuthFailureMarker, IsACaseSensitiveSearchForFourTexts) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"tunnel handshake failed: connect_async failed: HTTP error: 401 Unauthorized", true},
      {"tunnel handshake failed: connect_async failed: HTTP error: 403 Forbidden", true},
      {"Unauthorized", true},
      {"Forbidden", true},
      {"port 4030", true},
      {"server says unauthorized", false},
      {"FORBIDDEN", false},
      {"tunnel handshake failed: connect_async failed: HTTP error: 503 Service Unavailable", false},
      {"tunnel handshake failed: connect_async failed: IO error: Connection refused (os error 111)", false}};
  for (const auto& [text, marked] : table) EXPECT_EQ(has_auth_failure_marker(text), marked) << text;
}

TEST(SupervisorTimingsDefaults, AreASecondPollAndAThirtySecondCap) {
  const SupervisorTimings t;
  EXPECT_EQ(t.poll_interval, 1s);
  EXPECT_EQ(t.backoff_unit, 1s);
  EXPECT_EQ(t.max_backoff_seconds, 30u);
  EXPECT_EQ(kAuthFailureGiveUpThreshold, 9u);
}

BrokerScript broker_steps(std::vector<BrokerStep> s) {
  BrokerScript script;
  script.steps = std::move(s);
  return script;
}
BrokerScript refused(int status) {
  BrokerScript script;
  script.upgrade_status = status;
  return script;
}
BrokerScript acked_then_dropped(std::optional<std::string> url, std::chrono::milliseconds after = 0ms) {
  return broker_steps({BrokerStep::await_frames(1), BrokerStep::ack(std::move(url)), BrokerStep::pause(after),
                BrokerStep::drop()});
}

// A supervisor run directly over slots of the test's own.
class SupervisorTest : public PublisherTest {
 protected:
  void supervise(std::optional<TunnelHandle> first) {
    if (first) url->url = first->public_url();
    tunnel->tunnel = std::move(first);
    TunnelSupervisor::run(std::make_shared<TunnelSupervisor>(runtime, config(), tunnel, url, stop, fast_timings(),
                                                             [this] { ++give_ups; }));
  }

  std::vector<std::uint64_t> backoffs() const {
    static const std::regex kBackoff("WARN velk_tunnel::publisher: tunnel disconnected; reconnecting "
                                     "application_id=app-1 backoff_seconds=([0-9]+)$");
    std::vector<std::uint64_t> out;
    for (const auto& line : logs.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kBackoff)) out.push_back(std::stoull(m[1]));
    }
    return out;
  }

  std::optional<std::string> slot_url() {
    std::lock_guard lock(url->mu);
    return url->url;
  }
  bool slot_tunnel_live() {
    std::lock_guard lock(tunnel->mu);
    return tunnel->tunnel && !tunnel->tunnel->is_finished();
  }

  bool stopped() const {
    return eventually([&] { return logs.contains("tunnel reconnect supervisor stopped application_id=app-1"); });
  }

  ~SupervisorTest() override {
    stop->stop = true;
    stopped();
  }

  std::shared_ptr<TunnelSlot> tunnel = std::make_shared<TunnelSlot>();
  std::shared_ptr<PublicUrlSlot> url = std::make_shared<PublicUrlSlot>();
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::atomic<int> give_ups{0};
};

TEST_F(SupervisorTest, ADroppedTunnelIsReplacedAndTheSlotsCarryTheNewUrl) {
  broker.script(acked_then_dropped("https://one.example/"));
  broker.script(acked_then_dropped("https://two.example/", 150ms));
  broker.script(broker_steps({BrokerStep::await_frames(1), BrokerStep::ack(std::nullopt)}));
  supervise(start(config()));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel reconnected application_id=app-1 public_url=None"); }))
      << logs.text();
  EXPECT_TRUE(logs.contains("INFO velk_tunnel::publisher: tunnel reconnected application_id=app-1 "
                            "public_url=Some(\"https://two.example/\")"));
  EXPECT_EQ(logs.count("tunnel WebSocket closed by peer"), 2u);
  // A success resets the count: each outage starts again at one second.
  EXPECT_EQ(backoffs(), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(slot_url(), std::nullopt);
  EXPECT_TRUE(slot_tunnel_live());
  EXPECT_EQ(broker.session_count(), 3u);
  EXPECT_EQ(give_ups, 0);
}

TEST_F(SupervisorTest, FailedAttemptsBackOffOneTwoFourEightSixteenThenThirty) {
  broker.script(acked_then_dropped("https://one.example/"));
  for (int i = 0; i < 7; ++i) broker.script(refused(503));
  broker.script(broker_steps({BrokerStep::await_frames(1), BrokerStep::ack("https://back.example/")}));
  supervise(start(config()));
  ASSERT_TRUE(eventually([&] { return slot_url() == "https://back.example/"; })) << logs.text();
  EXPECT_EQ(backoffs(), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(logs.count("WARN velk_tunnel::publisher: tunnel reconnect failed application_id=app-1"), 7u);
  EXPECT_TRUE(logs.contains("tunnel reconnect failed application_id=app-1 consecutive_failures=7 error=tunnel "
                            "handshake failed: connect_async failed: HTTP error: 503 Service Unavailable"));
  EXPECT_TRUE(slot_tunnel_live());
}

TEST_F(SupervisorTest, AnAuthRefusalBelowTheThresholdIsRetried) {
  broker.script(acked_then_dropped("https://one.example/"));
  broker.script(refused(403));
  broker.script(refused(401));
  supervise(start(config()));
  ASSERT_TRUE(eventually([&] { return slot_url() == "https://app.example/"; })) << logs.text();
  EXPECT_FALSE(logs.contains("giving up"));
  EXPECT_EQ(give_ups, 0);
}

TEST_F(SupervisorTest, AnEmptySlotCountsAsADroppedTunnel) {
  supervise(std::nullopt);
  ASSERT_TRUE(eventually([&] { return slot_tunnel_live(); }));
  EXPECT_EQ(backoffs(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(slot_url(), "https://app.example/");
}

TEST_F(SupervisorTest, AStopWhileHealthyEndsTheSupervisorAndLeavesTheTunnelAlone) {
  supervise(start(config()));
  ASSERT_TRUE(wait_for_frames(0, 2));  // the handshake and the first ping: the tunnel is healthy
  stop->stop = true;
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(slot_tunnel_live());
  EXPECT_FALSE(broker.sessions()[0].ended);
  EXPECT_TRUE(backoffs().empty());
}

// Through the registry: a give-up removes the entry and stops its server.
TEST_F(PublisherTest, GivingUpAfterNineFailuresAndARefusalUnpublishes) {
  broker.script(acked_then_dropped("https://one.example/"));
  for (int i = 0; i < 9; ++i) broker.script(refused(503));
  broker.script(refused(401));
  ASSERT_TRUE(publish());
  const auto ports = server_ports();
  ASSERT_EQ(ports.size(), 1u);
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel reconnect supervisor stopped application_id=app-1"); }))
      << logs.text();
  EXPECT_TRUE(logs.contains(
      "ERROR velk_tunnel::publisher: tunnel supervisor giving up after repeated auth failures; credential will be "
      "re-exchanged by the daemon sync loop and the tunnel will be republished from the periodic health check "
      "application_id=app-1 consecutive_failures=10 error=tunnel handshake failed: connect_async failed: HTTP "
      "error: 401 Unauthorized"));
  EXPECT_TRUE(sorted_before("giving up after repeated auth failures", "tunnel reconnect supervisor stopped"));
  EXPECT_EQ(manager.is_published_sync("app-1"), false);
  EXPECT_TRUE(eventually([&] { return loopback_port_refuses(ports[0]); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("shutting down published application application_id=app-1"); }));

  const auto again = publish();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
  EXPECT_EQ(fetch_through(broker.session_count() - 1, "/hello.txt", "r1"), "hello from the folder");
}

TEST_F(PublisherTest, UnpublishWhileTheSupervisorWaitsToReconnect) {
  broker.script(acked_then_dropped("https://one.example/"));
  for (int i = 0; i < 3; ++i) broker.script(refused(503));
  ASSERT_TRUE(publish());
  ASSERT_TRUE(eventually([&] { return logs.contains("consecutive_failures=2"); }));
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
  EXPECT_TRUE(eventually([&] { return logs.contains("tunnel reconnect supervisor stopped application_id=app-1"); }));
  EXPECT_TRUE(loopback_port_refuses(server_ports().at(0)));
}

}  // namespace
}  // namespace velk::tunnel
