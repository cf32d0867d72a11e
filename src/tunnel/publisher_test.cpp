// Publishing and unpublishing through the registry: the local server and tunnel pair of an
// application, republishing, an unpublish while a publish connects, jobs that own an application,
// and the runtime the publishers run on.
#include "tunnel/publisher.h"

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/daemon_process.h"
#include "testing/refused_thread_starts.h"
#include "tunnel/publisher_test_support.h"

namespace velk::tunnel {
namespace {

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

}  // namespace
}  // namespace velk::tunnel
