// The syncs that publish again the applications the cloud lists: what each listing and each
// answer of the cloud leads to, and an unpublish that comes while a sync is under way.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/apps/application_tunnels_test_support.h"
#include "testing/growing_limits.h"
#include "testing/slow_fuse.h"

namespace velk::daemon::apps {
namespace {
using namespace test;

TEST_F(ApplicationTunnels, RepublishingChecksFolderThenRegistry) {
  project("pub");
  project("fresh", "fresh page");
  ASSERT_TRUE(publish(R"({"applicationId":"pub","tunnelId":"t","publicSlug":"s","localPort":1,"projectSlug":"pub"})"));
  list(R"({"tunnels":[)" + item("gone", "gone") + "," + item("pub", "pub") + "," + item("fresh", "fresh") + "]}");
  logs_.clear();
  republish();
  EXPECT_EQ(logs_.count("skipping bootstrap of published tunnel; project directory does not exist"), 1u);
  EXPECT_TRUE(logs_.contains("application_id=gone"));
  EXPECT_EQ(logs_.count("bootstrapped published application tunnel after daemon startup"), 1u);
  EXPECT_TRUE(logs_.contains("public_url=https://app.example/"));
  EXPECT_EQ(broker_.session_count(), 2u);
  EXPECT_TRUE(published("fresh"));
  EXPECT_EQ(fetch_through(1), "fresh page");
  const auto query = cloud_.requests_on(kTunnelsRoute);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(query[0].path, "/api/v1/devices/dev-1/tunnels");
  EXPECT_EQ(query[0].signature_valid, true);
  EXPECT_EQ(query[0].header("Accept"), "application/json");
}

TEST_F(ApplicationTunnels, RepublishingRenewsARejectedCredential) {
  save_state("cred-revoked");
  cloud_.add_credential("cred-renewed");
  cloud_.script(std::string(FakeCloud::kExchangeRoute),
                FakeCloudResponse::json(200, R"({"deviceId":"dev-1","deviceCredential":"cred-renewed",)"
                                             R"("credentialHeaderName":"X-Velk-Device-Credential",)"
                                             R"("issuedAtIso":"2024-01-01T00:00:00Z"})"));
  project("fresh");
  cloud_.set_default(std::string(kTunnelsRoute), FakeCloudResponse::json(200, R"({"tunnels":[)" + item("fresh", "fresh") + "]}"));
  republish();
  ASSERT_EQ(broker_.session_count(), 1u);
  EXPECT_EQ(broker_.sessions()[0].upgrade.header("X-Velk-Device-Credential"), "cred-renewed");
  EXPECT_EQ(cloud::load_cloud_bridge_state(config_.bridge_state_path)->device_credential, "cred-renewed");
}

TEST_F(ApplicationTunnels, RepublishingAnswersOfTheCloud) {
  const struct {
    std::optional<std::string> body;  // none: no device id
    std::string log;
  } cases[] = {
      {std::nullopt, "skipping published-tunnel bootstrap; cloud bridge state has no device id"},
      {"{}", "no active published application tunnels to bootstrap"},
      {R"({"tunnels":[]})", "no active published application tunnels to bootstrap"},
      {R"({"tunnels":null})", "skipping published-tunnel bootstrap; failed to query active tunnels"},
      {R"({"tunnels":[{"applicationId":"x"}]})", "skipping published-tunnel bootstrap; failed to query active tunnels"},
      {R"({"tunnels":[]} trailing)", "cloud response had trailing bytes after JSON; parsed the leading value leniently"},
      {R"({"tunnels":[)" + item("x", "--") + "]}", "skipping bootstrap of published tunnel; project directory does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("no device id"));
    cloud_.clear_requests();
    logs_.clear();
    if (c.body) {
      save_state(credential_);
      list(*c.body);
    } else {
      save_state(credential_, std::nullopt);
    }
    republish();
    EXPECT_EQ(logs_.count(c.log), 1u) << logs_.text();
    EXPECT_EQ(cloud_.requests().size(), c.body ? 1u : 0u);
  }
  EXPECT_EQ(broker_.session_count(), 0u);
}

TEST_F(ApplicationTunnels, AnApplicationWhoseSupervisorGaveUpIsPublishedAgain) {
  project("fresh");
  cloud_.set_default(std::string(kTunnelsRoute), FakeCloudResponse::json(200, R"({"tunnels":[)" + item("fresh", "fresh") + "]}"));
  broker_.script(BrokerScript{.steps = {BrokerStep::await_frames(1), BrokerStep::ack("https://app.example/"),
                                        BrokerStep::close()}});
  broker_.set_default_script(BrokerScript{.upgrade_status = 401});
  republish();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (published("fresh") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(published("fresh"));
  broker_.set_default_script(BrokerScript{});
  logs_.clear();
  republish();
  EXPECT_EQ(logs_.count("bootstrapped published application tunnel after daemon startup"), 1u) << logs_.text();
  EXPECT_TRUE(published("fresh"));
}

// A file system over the projects folder holds the look at a listed application's folder. The sync
// that hands it over waits for it a while (1 s) and returns; the next one hands it over not again;
// an unpublish meanwhile withdraws it, and once the file system answers nothing is published.
TEST_F(ApplicationTunnels, ASyncWaitsAWhileForAHeldLookAndAnUnpublishWithdrawsIt) {
  testing::SlowFuse held(home_.projects(), "lookup");
  ASSERT_TRUE(held.mounted()) << held.output();
  cloud_.set_default(std::string(kTunnelsRoute), FakeCloudResponse::json(200, R"({"tunnels":[)" + item("A", "x") + "]}"));
  const auto started = std::chrono::steady_clock::now();
  bootstrap_published_application_tunnels(config_);
  EXPECT_TRUE(testing::waited_at_least(started, std::chrono::seconds(1)));
  ASSERT_TRUE(held.wait_for_held(1)) << held.output();
  EXPECT_EQ(listed_applications_underway(), 1u);
  bootstrap_published_application_tunnels(config_);
  EXPECT_EQ(listed_applications_underway(), 1u);

  auto stopped = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->summary, "Application 'A' had no active tunnel on dev; cloud state cleared.");
  ASSERT_TRUE(held.release());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (listed_applications_underway() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(listed_applications_underway(), 0u);
  EXPECT_EQ(held.held(), 1u) << held.output();
  EXPECT_EQ(logs_.count("skipping bootstrap of published tunnel; the application was unpublished meanwhile"), 1u)
      << logs_.text();
  EXPECT_EQ(broker_.session_count(), 0u);
  EXPECT_FALSE(published("A"));
}

// A sync's mark is taken before it asks the cloud: an unpublish that comes while the cloud answers
// withdraws the application the answer still lists, and no tunnel of it goes up.
TEST_F(ApplicationTunnels, AnUnpublishWhileTheCloudAnswersTheListIsNotOverlooked) {
  project("fresh");
  list(R"({"tunnels":[)" + item("fresh", "fresh") + "]}");
  cloud_.on_request([](const testing::FakeCloudRequest& request) {
    if (request.route == kTunnelsRoute) (void)application_publisher().unpublish_sync("fresh");
  });
  republish();
  cloud_.on_request(nullptr);
  EXPECT_FALSE(published("fresh"));
  EXPECT_EQ(broker_.session_count(), 0u);
  EXPECT_EQ(logs_.count("bootstrapped published application tunnel after daemon startup"), 0u) << logs_.text();
}

// An unpublish while the cloud answers a sync's question withdraws what the answer lists: a publish
// decided at a mark taken before it is never taken on, and one taken on before it never goes live.
TEST_F(ApplicationTunnels, AnUnpublishAfterTheMarkWithdrawsThePublish) {
  auto& publisher = application_publisher();
  const auto mark = publisher.withdrawal_mark();
  EXPECT_TRUE(publisher.take_on("fresh", mark));
  EXPECT_FALSE(publisher.take_on("fresh", mark));  // underway already
  (void)publisher.unpublish_sync("A");
  EXPECT_FALSE(publisher.withdrawn_since("fresh", mark));
  EXPECT_TRUE(publisher.withdrawn_since("A", mark));
  EXPECT_FALSE(publisher.take_on("A", mark));
  EXPECT_TRUE(publisher.take_on("A", publisher.withdrawal_mark()));
  publisher.let_go("A");
  (void)publisher.unpublish_sync("fresh");
  project("fresh");
  std::promise<tunnel::TunnelResult<std::optional<std::string>>> outcome;
  tunnel::TunnelClientConfig client;
  client.cloud_api_base_url = config_.api_base_url;
  client.application_id = "fresh";
  client.device_id = "dev-1";
  client.device_credential = credential_;
  publisher.publish(client, tunnel::served_folder_at(home_.projects() / "fresh"), mark,
                    [&outcome](auto result) { outcome.set_value(std::move(result)); });
  const auto withdrawn = outcome.get_future().get();
  ASSERT_FALSE(withdrawn.has_value());
  EXPECT_NE(withdrawn.error().to_string().find("application unpublished while its tunnel was connecting"),
            std::string::npos);
  publisher.let_go("fresh");
  EXPECT_FALSE(published("fresh"));
  EXPECT_EQ(listed_applications_underway(), 0u);
}

}  // namespace
}  // namespace velk::daemon::apps
