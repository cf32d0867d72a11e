#include "tunnel/publisher.h"

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/text.h"
#include "testing/daemon_process.h"
#include "testing/growing_limits.h"
#include "testing/refused_thread_starts.h"
#include "testing/scoped_env.h"
#include "testing/tcp_table.h"
#include "testing/test_ca.h"
#include "testing/tls_front.h"
#include "tunnel/publisher_test_support.h"

namespace velk::tunnel {
namespace {

using velk::testing::BrokerFrame;
using velk::testing::BrokerScript;
using velk::testing::BrokerStep;
using velk::testing::loopback_port_refuses;
using namespace std::chrono_literals;

bool sorted(const std::vector<int>& at) {
  for (std::size_t i = 0; i < at.size(); ++i) {
    if (at[i] < 0 || (i > 0 && at[i] <= at[i - 1])) return false;
  }
  return true;
}

TEST_F(PublisherTest, PublishServesTheFolderThroughTheTunnelUntilUnpublished) {
  const auto url = publish();
  ASSERT_TRUE(url.has_value()) << url.error().to_string();
  EXPECT_EQ(*url, "https://app.example/");
  EXPECT_TRUE(sorted(positions({"velk_tunnel::local_server: started local app server",
                                "velk_tunnel::tunnel_client: connecting tunnel WebSocket application_id=app-1",
                                "velk_tunnel::publisher: application published application_id=app-1"})))
      << logs.text();
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
  EXPECT_EQ(manager.is_published_sync("app-2"), false);
  EXPECT_EQ(fetch_through(0, "/hello.txt", "r1"), "hello from the folder");
  const auto ports = server_ports();
  ASSERT_EQ(ports.size(), 1u);

  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
  EXPECT_TRUE(loopback_port_refuses(ports[0]));
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }));
  EXPECT_EQ(manager.is_published_sync("app-1"), false);
  EXPECT_TRUE(sorted(positions({"shutting down published application application_id=app-1",
                                "application unpublished application_id=app-1"})));

  EXPECT_EQ(manager.unpublish_sync("app-1"), false);
  EXPECT_EQ(logs.count("WARN velk_tunnel::publisher: unpublish called for unknown application application_id=app-1"),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count("application unpublished"), 1u);
}

TEST_F(PublisherTest, AnAcknowledgementWithoutUrlStillPublishes) {
  BrokerScript script;
  script.steps = {BrokerStep::await_frames(1), BrokerStep::ack(std::nullopt)};
  broker.script(script);
  const auto url = publish();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, std::nullopt);
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
}

TEST_F(PublisherTest, RepublishingStartsANewPairAndStopsTheOldOneInTheBackground) {
  ASSERT_TRUE(publish());
  BrokerScript second;
  second.steps = {BrokerStep::await_frames(1), BrokerStep::ack("https://two.example/")};
  broker.script(second);
  const auto url = publish();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "https://two.example/");
  const auto ports = server_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s.size() == 2 && s[0].ended; }));
  EXPECT_TRUE(eventually([&] { return loopback_port_refuses(ports[0]); }));
  EXPECT_FALSE(loopback_port_refuses(ports[1]));
  EXPECT_TRUE(eventually([&] { return logs.contains("shutting down published application application_id=app-1"); }));
  EXPECT_EQ(fetch_through(1, "/hello.txt", "r2"), "hello from the folder");
  // One entry: the first unpublish removes it, the second finds nothing.
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
  EXPECT_EQ(manager.unpublish_sync("app-1"), false);
}

TEST_F(PublisherTest, ARefusedPublishReturnsTheErrorAndLeavesThePreviousEntryServing) {
  ASSERT_TRUE(publish());
  BrokerScript refused;
  refused.upgrade_status = 401;
  broker.script(refused);
  const auto result = publish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "tunnel handshake failed: connect_async failed: HTTP error: 401 Unauthorized");
  const auto ports = server_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_TRUE(eventually([&] { return loopback_port_refuses(ports[1]); }));
  EXPECT_EQ(logs.count("local app server received shutdown signal"), 1u);
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
  EXPECT_EQ(fetch_through(0, "/hello.txt", "r1"), "hello from the folder");
  EXPECT_FALSE(loopback_port_refuses(ports[0]));
}

TEST_F(PublisherTest, TwoOverlappingPublishesOfOneIdLeaveOneTunnelAndOnePort) {
  // Both handshakes are held until both tunnels have connected, so the two publishes overlap.
  BrokerScript slow;
  slow.steps = {BrokerStep::await_frames(1), BrokerStep::pause(300ms), BrokerStep::ack("https://app.example/")};
  broker.script(slow);
  broker.script(slow);
  auto first = std::async(std::launch::async, [&] { return publish(); });
  auto second = std::async(std::launch::async, [&] { return publish(); });
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  const auto ports = server_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_TRUE(broker.wait_for([](const auto& s) {
    return s.size() == 2 && (s[0].ended ? 1 : 0) + (s[1].ended ? 1 : 0) == 1;
  }));
  EXPECT_TRUE(eventually([&] { return loopback_port_refuses(ports[0]) != loopback_port_refuses(ports[1]); }));
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended && s[1].ended; }));
  EXPECT_TRUE(loopback_port_refuses(ports[0]) && loopback_port_refuses(ports[1]));
}

TEST_F(PublisherTest, AnIdIsNotPublishedWhileItsFirstHandshakeRuns) {
  BrokerScript slow;
  slow.steps = {BrokerStep::await_frames(1), BrokerStep::pause(300ms), BrokerStep::ack("https://app.example/")};
  broker.script(slow);
  auto publishing = std::async(std::launch::async, [&] { return publish(); });
  ASSERT_TRUE(wait_for_frames(0, 1));
  EXPECT_EQ(manager.is_published_sync("app-1"), false);
  ASSERT_TRUE(publishing.get().has_value());
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
}

// An unpublish that comes while a publish of the id is still connecting (a publish whose caller
// waits on none of it) withdraws that publish: once the broker acknowledges, the publish fails, its
// tunnel ends, and nothing is registered, as the unpublish reported. A publish begun after the
// unpublish registers as usual.
TEST_F(PublisherTest, AnUnpublishWhileAPublishConnectsWithdrawsIt) {
  BrokerScript held;
  held.steps = {BrokerStep::await_frames(1)};  // the test sends the acknowledgement
  broker.script(held);
  auto c = config();
  c.timings.ack_wait = 60s;
  std::promise<TunnelResult<std::optional<std::string>>> outcome;
  manager.publish(std::move(c), served_folder_at(project.path()),
                  [&outcome](TunnelResult<std::optional<std::string>> result) { outcome.set_value(std::move(result)); });
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }));
  EXPECT_EQ(manager.is_published_sync("app-1"), false);
  EXPECT_EQ(manager.unpublish_sync("app-1"), false);
  ASSERT_TRUE(broker.send_text(0, BrokerStep::ack("https://app.example/").payload));
  const auto withdrawn = outcome.get_future().get();
  ASSERT_FALSE(withdrawn.has_value());
  EXPECT_NE(withdrawn.error().to_string().find("application unpublished while its tunnel was connecting"),
            std::string::npos)
      << withdrawn.error().to_string();
  EXPECT_EQ(manager.is_published_sync("app-1"), false);
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }));
  EXPECT_EQ(logs.count("application published"), 0u) << logs.text();

  ASSERT_TRUE(publish());
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
}

// A sync's publish still connecting when a publish job claims the application and publishes it
// never registers over the job's entry: the job's tunnel stays, the sync's ends. An unpublish job
// that owns the application keeps every sync off it, and once it hands the application back, a
// sync that asked the cloud before that leaves it; one that asks after decides afresh.
TEST_F(PublisherTest, AJobOwnsItsApplicationUntilItHandsItBack) {
  BrokerScript held;
  held.steps = {BrokerStep::await_frames(1)};  // the test sends the acknowledgement
  broker.script(held);
  const auto mark = manager.withdrawal_mark();
  ASSERT_TRUE(manager.take_on("app-1", mark));
  auto c = config();
  c.timings.ack_wait = 60s;
  std::promise<TunnelResult<std::optional<std::string>>> outcome;
  manager.publish(std::move(c), served_folder_at(project.path()), mark,
                  [&outcome](TunnelResult<std::optional<std::string>> result) { outcome.set_value(std::move(result)); });
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return !s.empty() && !s[0].frames.empty(); }));

  EXPECT_EQ(manager.claim_for_job("app-1", "job job-p (publish-application)"), std::nullopt);
  EXPECT_EQ(manager.claim_for_job("app-1", "job job-q (unpublish-application)"), "job job-p (publish-application)");
  ASSERT_TRUE(publish());
  ASSERT_TRUE(broker.send_text(0, BrokerStep::ack("https://app.example/").payload));
  const auto listed = outcome.get_future().get();
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().to_string().find("taken over by a job"), std::string::npos) << listed.error().to_string();
  manager.let_go("app-1");
  EXPECT_TRUE(broker.wait_for([](const auto& s) { return s.size() == 2 && s[0].ended; }));
  EXPECT_FALSE(broker.sessions()[1].ended);
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
  manager.hand_back("app-1");

  EXPECT_EQ(manager.claim_for_job("app-1", "job job-u (unpublish-application)"), std::nullopt);
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
  const auto after_unpublish = manager.withdrawal_mark();
  EXPECT_FALSE(manager.take_on("app-1", after_unpublish));
  manager.hand_back("app-1");
  EXPECT_FALSE(manager.take_on("app-1", after_unpublish));
  EXPECT_TRUE(manager.take_on("app-1", manager.withdrawal_mark()));
  manager.let_go("app-1");
}

// The registry keeps the latest 256 unpublishes. A publish decided at a mark they all come after
// is known exactly; one decided before the oldest kept can no longer be told apart from one an
// unpublish overtook, and counts as withdrawn.
TEST_F(PublisherTest, AMarkOlderThanTheKeptUnpublishesCountsAsWithdrawn) {
  const struct {
    std::size_t unpublishes_since;
    bool withdrawn;
  } cases[] = {{0, false}, {256, false}, {257, true}, {600, true}};
  for (const auto& c : cases) {
    const auto mark = manager.withdrawal_mark();
    for (std::size_t i = 0; i < c.unpublishes_since; ++i) (void)manager.unpublish_sync("other-" + std::to_string(i));
    EXPECT_EQ(manager.withdrawn_since("app-1", mark), c.withdrawn) << c.unpublishes_since;
    EXPECT_EQ(manager.take_on("app-1", mark), !c.withdrawn) << c.unpublishes_since;
    manager.let_go("app-1");
    EXPECT_FALSE(manager.withdrawn_since("app-1", manager.withdrawal_mark())) << c.unpublishes_since;
  }
}

TEST_F(PublisherTest, PublishingAFolderThatDoesNotExistStillRegisters) {
  auto c = config();
  const auto url = manager.publish_sync(std::move(c), project.path() / "not-yet");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
}

TEST_F(PublisherTest, TheRuntimeHasOneNamedWorkerPerCoreAndRefusesBlockingCalls) {
  ASSERT_TRUE(publish());
  EXPECT_EQ(velk::testing::threads_named("velk-tunnel-pub"), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(&publisher_runtime(), &publisher_runtime());

  std::promise<std::vector<std::string>> refusals;
  spawn_publisher([&] {
    std::vector<std::string> errors;
    auto published = manager.is_published_sync("app-1");
    errors.push_back(published ? "answered" : published.error().to_string());
    auto removed = manager.unpublish_sync("app-1");
    errors.push_back(removed ? "answered" : removed.error().to_string());
    auto again = manager.publish_sync(config(), project.path());
    errors.push_back(again ? "answered" : again.error().to_string());
    refusals.set_value(errors);
  });
  const std::string refused =
      "tunnel configuration error: blocking publisher call made from a tunnel runtime thread; call it from a blocking "
      "thread";
  EXPECT_EQ(refusals.get_future().get(), (std::vector<std::string>{refused, refused, refused}));
  EXPECT_EQ(manager.is_published_sync("app-1"), true);
}

TEST_F(PublisherTest, TheDaemonsManagerIsOneForTheProcess) {
  EXPECT_EQ(&APPLICATION_TUNNEL_MANAGER(), &APPLICATION_TUNNEL_MANAGER());
  EXPECT_EQ(APPLICATION_TUNNEL_MANAGER().is_published_sync("never"), false);
}

// The runtime is built on first use; one that cannot be (its workers find no thread, as at a task
// limit) fails the publish that needed it, with the reason, and the process goes on: once threads
// can be had, the next use builds it.
void publish_while_no_thread_can_start() {
  ::alarm(120);  // a child that never ends fails the case rather than the test run
  std::string refused_with;
  const auto outcome = velk::testing::with_thread_starts_refused([&] {
    ApplicationPublisherManager manager;
    auto failed = manager.publish_sync(TunnelClientConfig{}, std::filesystem::path("/nonexistent"));
    refused_with = failed ? "published" : failed.error().to_string();
  });
  if (!outcome.empty()) {
    std::fprintf(stderr, "%s\n", outcome.c_str());
    std::_Exit(2);
  }
  std::fprintf(stderr, "%s\n", refused_with.c_str());
  try {
    (void)publisher_runtime();
  } catch (...) {
    std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(PublisherRuntimeDeathTest, ARuntimeThatCannotBeBuiltFailsThePublishAndALaterUseBuildsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own, where no runtime is built yet
  EXPECT_EXIT(publish_while_no_thread_can_start(), ::testing::ExitedWithCode(0),
              "^tunnel handshake failed: the tunnel's threads cannot be started: .+");
}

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

// Many large answers at once while the broker pings the device every few milliseconds or closes
// the connection: the device's pongs and its close answer come between whole frames, never inside
// one, so every frame the broker reads keeps WebSocket's framing and every answer is intact.
class LargeAnswersTest : public PublisherTest {
 protected:
  static constexpr std::size_t kRequests = 16;

  LargeAnswersTest() {
    // Sizes round to no, one and two Base64 pads; random bytes show a shifted or spliced body.
    const std::size_t sizes[] = {1024 * 1024 + 1, 2 * 1024 * 1024 + 2, 3 * 1024 * 1024, 4 * 1024 * 1024 - 1};
    std::mt19937 random(7);
    auto files = std::make_shared<std::vector<std::string>>();
    for (std::size_t f = 0; f < std::size(sizes); ++f) {
      std::string bytes(sizes[f], '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      project.write("blob" + std::to_string(f) + ".bin", bytes);
      files->push_back(std::move(bytes));
    }
    files_ = files;
    // Each large answer is kept as its head and what its body was: whole, or how it differs.
    // The broker's readers may outlive the fixture's own members, so the files go with them.
    broker.condense_texts([files](std::string_view text) { return condense(*files, text); });
  }

  static std::string id(std::size_t i) { return "big" + std::to_string(i); }

  void pings_during_large_answers_get_their_pongs_between_whole_frames();
  void a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel();

  std::string base_url_;  // the cloud's own without one

  // Publishes and asks for every answer at once.
  void publish_and_request() {
    auto c = config();
    if (!base_url_.empty()) c.cloud_api_base_url = base_url_;
    ASSERT_TRUE(manager.publish_sync(std::move(c), project.path()));
    for (std::size_t i = 0; i < kRequests; ++i) {
      const auto path = "/blob" + std::to_string(i % files_->size()) + ".bin";
      ASSERT_TRUE(broker.send_text(0, request_frame(id(i), "GET", path)));
    }
  }

  // The condensed answers among `texts`, by request id.
  static std::map<std::string, nlohmann::json> answers(const std::vector<std::string>& texts) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& text : texts) {
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_object() && json.value("type", "") == "http.response") out[json.value("requestId", "")] = json;
    }
    return out;
  }

  // Every answer of `found` is a 200 whose body is its file, byte for byte.
  void expect_whole(const std::map<std::string, nlohmann::json>& found) const {
    for (std::size_t i = 0; i < kRequests; ++i) {
      const auto it = found.find(id(i));
      if (it == found.end()) continue;
      EXPECT_EQ(it->second.value("statusCode", 0), 200) << id(i);
      EXPECT_EQ(it->second.value("body", ""), "whole") << id(i);
    }
  }

 private:
  static std::string condense(const std::vector<std::string>& files, std::string_view text) {
    const std::string_view key = R"(,"bodyBase64":")";
    const auto at = text.find(key);
    if (at == std::string_view::npos || !text.ends_with("\"}")) return std::string(text);
    auto head = nlohmann::json::parse(std::string(text.substr(0, at)) + "}", nullptr, false);
    if (!head.is_object()) return "unreadable answer head";
    std::size_t index = kRequests;
    for (std::size_t i = 0; i < kRequests; ++i) index = id(i) == head.value("requestId", "") ? i : index;
    if (index == kRequests) return std::string(text);  // not one of the large answers
    const auto body = daemon::foundation::base64_decode(text.substr(at + key.size(), text.size() - at - key.size() - 2));
    if (!body) {
      head["body"] = "bad base64";
    } else {
      head["body"] = *body == files[index % files.size()] ? "whole" : "differs: " + std::to_string(body->size()) + " bytes";
    }
    return head.dump();
  }

  std::shared_ptr<const std::vector<std::string>> files_;
};

// The same over TLS: a TLS front (which sends close_notify when it closes) before the broker.
class LargeAnswersOverTlsTest : public LargeAnswersTest {
 protected:
  LargeAnswersOverTlsTest() {
    const auto server = ca_.issue_server_certificate("localhost", {"localhost"}, {"127.0.0.1"});
    front_.emplace(server.certificate, server.key, cloud.port());
    env_.set("SSL_CERT_FILE", ca_.certificate_path().string()).unset("SSL_CERT_DIR");
    base_url_ = "https://localhost:" + std::to_string(front_->port());
  }

  velk::testing::TempDir ca_dir_;
  velk::testing::TestCa ca_{ca_dir_.path()};
  std::optional<velk::testing::TlsFront> front_;
  velk::testing::ScopedEnv env_;
};

TEST_F(LargeAnswersTest, PingsDuringLargeAnswersGetTheirPongsBetweenWholeFrames) {
  pings_during_large_answers_get_their_pongs_between_whole_frames();
}

TEST_F(LargeAnswersOverTlsTest, PingsDuringLargeAnswersGetTheirPongsBetweenWholeFrames) {
  pings_during_large_answers_get_their_pongs_between_whole_frames();
}

TEST_F(LargeAnswersTest, ACloseDuringLargeAnswersIsAnsweredAfterWholeFramesAndEndsTheTunnel) {
  a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel();
}

TEST_F(LargeAnswersOverTlsTest, ACloseDuringLargeAnswersIsAnsweredAfterWholeFramesAndEndsTheTunnel) {
  a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel();
}

void LargeAnswersTest::pings_during_large_answers_get_their_pongs_between_whole_frames() {
  ASSERT_NO_FATAL_FAILURE(publish_and_request());
  // A ping every 2 ms until every answer is in; the waits pace the pings.
  std::vector<std::string> pings;
  const auto all_answered = [](const auto& s) { return answers(s[0].texts()).size() == kRequests; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pings.push_back("ping-" + std::to_string(pings.size()));
    ASSERT_TRUE(broker.send_ping(0, pings.back())) << logs.text();
    if (broker.wait_for(all_answered, 2ms)) break;
  }
  ASSERT_GT(pings.size(), 10u);
  const auto pongs = [](const velk::testing::BrokerSession& session) {
    std::vector<std::string> out;
    for (const auto& f : session.frames) {
      if (f.kind == BrokerFrame::Kind::Pong) out.push_back(f.payload);
    }
    return out;
  };
  EXPECT_TRUE(broker.wait_for([&](const auto& s) { return pongs(s[0]).size() >= pings.size() || s[0].ended; }))
      << logs.text();

  const auto session = broker.sessions()[0];
  EXPECT_EQ(session.frame_error, std::nullopt);
  EXPECT_EQ(pongs(session), pings);
  const auto found = answers(session.texts());
  EXPECT_EQ(found.size(), kRequests);
  expect_whole(found);
  // Still up: nothing ended it, and it still answers.
  EXPECT_FALSE(session.ended);
  EXPECT_EQ(broker.session_count(), 1u);
  EXPECT_FALSE(logs.contains("forcing reconnect")) << logs.text();
  EXPECT_FALSE(logs.contains("tunnel read error")) << logs.text();
  EXPECT_EQ(fetch_through(0, "/hello.txt", "after"), "hello from the folder");
}

void LargeAnswersTest::a_close_during_large_answers_is_answered_after_whole_frames_and_ends_the_tunnel() {
  ASSERT_NO_FATAL_FAILURE(publish_and_request());
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return answers(s[0].texts()).size() >= 2; }, 60s)) << logs.text();
  ASSERT_TRUE(broker.send_close(0));
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s[0].ended; }, 30s)) << logs.text();

  const auto session = broker.sessions()[0];
  EXPECT_EQ(session.frame_error, std::nullopt);
  ASSERT_FALSE(session.frames.empty());
  EXPECT_EQ(session.frames.back().kind, BrokerFrame::Kind::Close);
  // The close cut the answers short, and those before it are whole.
  const auto found = answers(session.texts());
  EXPECT_GE(found.size(), 2u);
  EXPECT_LT(found.size(), kRequests);
  expect_whole(found);
  for (const auto& text : session.texts()) {
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_object()) << text.substr(0, 200);
  }
  // The tunnel ended as for any close of the peer, and the supervisor put a new one in its place.
  EXPECT_TRUE(eventually([&] { return logs.contains("tunnel WebSocket closed by peer application_id=app-1"); }))
      << logs.text();
  EXPECT_FALSE(logs.contains("tunnel read error")) << logs.text();
  ASSERT_TRUE(broker.wait_for([](const auto& s) { return s.size() == 2 && !s[1].frames.empty(); }, 30s)) << logs.text();
  // A request before the new tunnel has its acknowledgement would be dropped as its first frame.
  ASSERT_TRUE(eventually([&] {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.find("handshake sent; pumping tunnel frames") != std::string::npos;
           }) >= 2;
  })) << logs.text();
  EXPECT_EQ(fetch_through(1, "/hello.txt", "after"), "hello from the folder");
  EXPECT_EQ(manager.unpublish_sync("app-1"), true);
}

}  // namespace
}  // namespace velk::tunnel
