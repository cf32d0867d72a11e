#include "daemon/apps/application_tunnels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <regex>
#include <thread>

#include "daemon/apps/application_job_claim.h"
#include "daemon/apps/application_jobs.h"
#include "daemon/apps/application_publisher.h"
#include "daemon/apps/apps_test_support.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/foundation/base64.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/growing_limits.h"
#include "testing/log_capture.h"
#include "testing/raw_http_client.h"
#include "testing/slow_fuse.h"
#include "tunnel/local_server/static_site.h"

namespace velk::daemon::apps {
namespace {
namespace fs = std::filesystem;
using test::job_with_payload;
using testing::BrokerScript;
using testing::BrokerStep;
using testing::FakeCloud;
using testing::FakeCloudResponse;

constexpr std::string_view kTunnelsRoute = "GET /api/v1/devices/{}/tunnels";

tunnel::SupervisorTimings quick_supervisor() {
  tunnel::SupervisorTimings t;
  t.poll_interval = std::chrono::milliseconds(10);
  t.backoff_unit = std::chrono::milliseconds(1);
  return t;
}

class ApplicationTunnels : public ::testing::Test {
 protected:
  ApplicationTunnels() {
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = cloud_.prototype_access_key();
    config_.bridge_state_path = home_.root() / "cloud-bridge-state.json";
    config_.outbox_path = home_.root() / "cloud-outbox.json";
    config_.request_timeout = std::chrono::seconds(10);
    save_state(credential_);
  }
  // A registry dropped with entries in it leaves their supervisors running.
  ~ApplicationTunnels() override {
    for (const char* id : {"A", "pub", "fresh"}) (void)application_publisher().unpublish_sync(id);
  }

  void save_state(std::optional<std::string> credential, std::optional<std::string> device_id = "dev-1") {
    cloud::CloudBridgeState state;
    state.device_id = std::move(device_id);
    state.claim_state = "claimed";
    state.claim_token = "claim-token-1";
    state.credential_exchange_path = "/api/v1/devices/dev-1/credentials/exchange";
    state.device_credential = std::move(credential);
    ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.bridge_state_path, state));
  }

  fs::path project(const std::string& slug, std::string_view page = "hello") {
    testing::write_file(home_.projects() / slug / "index.html", page);
    return home_.projects() / slug;
  }

  // The publish job as the job pass runs it: inside the credential wrapper.
  foundation::Result<reports::CloudJobCompletion> publish(const std::string& payload) {
    auto state = cloud::load_cloud_bridge_state(config_.bridge_state_path);
    EXPECT_TRUE(state);
    const auto job = job_with_payload(payload);
    return cloud::device_authenticated_cloud_call(
        config_, *state, [&](const std::string& credential) -> cloud::CloudResult<reports::CloudJobCompletion> {
          auto done = run_publish_application_job(config_, "dev-1", job, "dev", credential);
          if (!done) return cloud::cloud_failure(done.error().to_string());
          return std::move(*done);
        });
  }

  // Sends a request for "/" through session `index` and returns the local server's body.
  std::string fetch_through(std::size_t index) {
    const std::string frame =
        R"({"type":"http.request","requestId":"r1","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})";
    EXPECT_TRUE(broker_.send_text(index, frame));
    std::string body;
    broker_.wait_for([&](const auto& sessions) {
      if (sessions.size() <= index) return false;
      for (const auto& text : sessions[index].texts()) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_object() && json.value("type", "") == "http.response") {
          auto bytes = foundation::base64_decode(json.value("bodyBase64", ""));
          body = bytes ? *bytes : "";
          return true;
        }
      }
      return false;
    });
    return body;
  }

  bool published(const std::string& id) { return *application_publisher().is_published_sync(id); }

  // Re-publishes and waits until every listed application handed over is done: a sync waits for
  // their looks and connects only a while.
  void republish() {
    bootstrap_published_application_tunnels(config_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listed_applications_underway() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(listed_applications_underway(), 0u);
  }

  void list(std::string body) { cloud_.script(std::string(kTunnelsRoute), FakeCloudResponse::json(200, std::move(body))); }

  static std::string item(const std::string& id, const std::string& slug) {
    return R"({"tunnelId":"t-)" + id + R"(","applicationId":")" + id + R"(","publicSlug":"p","visibility":"public",)"
           R"("localPort":3000,"projectSlug":")" + slug + R"("})";
  }

  test::ScratchHome home_;
  testing::LogCapture logs_;
  FakeCloud cloud_;
  testing::FakeTunnelBroker& broker_ = cloud_.tunnel_broker();
  std::string credential_ = cloud_.issue_credential();
  foundation::CloudSyncConfig config_;
  ScopedApplicationPublisher publisher_{quick_supervisor()};
};

const std::string kPublishA =
    R"({"applicationId":"A","tunnelId":"t","publicSlug":"s","localPort":1,"projectSlug":"demo"})";

TEST_F(ApplicationTunnels, PublishServesTheFolderAndUnpublishStopsIt) {
  project("demo", "hello from demo");
  auto done = publish(kPublishA);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->summary, "Application 'A' published on dev; public URL: https://app.example/");
  EXPECT_EQ(fetch_through(0), "hello from demo");
  EXPECT_EQ(broker_.sessions()[0].upgrade.header("X-Velk-Device-Credential"), credential_);

  broker_.script(BrokerScript{.steps = {BrokerStep::await_frames(1), BrokerStep::ack(std::nullopt)}});
  auto again = publish(kPublishA);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->summary, "Application 'A' published on dev; broker handshake accepted.");

  auto stopped = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->summary, "Application 'A' tunnel stopped on dev; the public URL is no longer reachable.");
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return s.size() == 2 && s[0].ended && s[1].ended; }));
  auto cleared = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->summary, "Application 'A' had no active tunnel on dev; cloud state cleared.");
  EXPECT_EQ(unpublish_application_tunnel(job_with_payload("null"), "dev").error().to_string(),
            "unpublish-application job payload was missing");
}

// Build tools replace a project folder whole; its server finds the folder again on every request,
// the way the jobs do, so the new tree is served from the next request on and a link put in the
// folder's place serves nothing of its target.
TEST_F(ApplicationTunnels, AProjectFolderReplacedWhilePublishedIsServedAnew) {
  project("demo", "first build");
  testing::write_file(home_.root() / "outside/index.html", "OUTSIDE page");
  ASSERT_TRUE(publish(kPublishA));
  std::optional<std::uint16_t> port;
  static const std::regex kAddr("started local app server .*local_addr=127\\.0\\.0\\.1:([0-9]+)");
  for (const auto& line : logs_.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, kAddr)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  ASSERT_TRUE(port);
  const auto page = [&] {
    const auto reply = testing::raw_http_exchange(*port, "GET", "/");
    return reply ? reply->body : std::string("no answer");
  };
  EXPECT_EQ(page(), "first build");

  const fs::path folder = home_.projects() / "demo";
  testing::write_file(home_.projects() / "demo.new/index.html", "renamed over");
  fs::rename(folder, home_.projects() / "demo.old");
  fs::rename(home_.projects() / "demo.new", folder);
  fs::remove_all(home_.projects() / "demo.old");
  EXPECT_EQ(page(), "renamed over");

  fs::remove_all(folder);
  EXPECT_EQ(page(), tunnel::placeholder_page());
  testing::write_file(folder / "index.html", "made again");
  EXPECT_EQ(page(), "made again");

  fs::remove_all(folder);
  fs::create_directory_symlink(home_.root() / "outside", folder);
  EXPECT_EQ(page(), tunnel::placeholder_page());
  fs::remove(folder);
  fs::rename(home_.projects(), home_.root() / "projects.moved");
  fs::create_directory_symlink(home_.root() / "outside", home_.projects());
  testing::write_file(home_.root() / "outside/demo/index.html", "OUTSIDE page");
  EXPECT_EQ(page(), tunnel::placeholder_page());
}

TEST_F(ApplicationTunnels, PublishFailuresLeaveTheRegistryAlone) {
  auto missing = publish(kPublishA);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "publish-application project directory does not exist: " + (home_.projects() / "demo").string());

  fs::create_symlink("/", home_.projects() / "evil");
  for (const std::string path : {"", "/", "../..", "apps/demo", ".velk_data/Projects/evil"}) {
    auto refused = publish(R"({"applicationId":"A","tunnelId":"t","publicSlug":"s","localPort":1,"projectPath":")" +
                           path + "\"}");
    ASSERT_FALSE(refused) << path;
    if (path.ends_with("evil")) {
      EXPECT_EQ(refused.error().to_string(),
                "refusing to follow the symbolic link at " + (home_.projects() / "evil").string());
    } else {
      EXPECT_TRUE(refused.error().to_string().starts_with("application ")) << refused.error().to_string();
    }
  }

  project("demo");
  broker_.script(BrokerScript{.upgrade_status = 401});
  auto rejected = publish(kPublishA);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().to_string().starts_with("tunnel handshake failed: ")) << rejected.error().to_string();
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);  // no status, so no renewal
  EXPECT_FALSE(published("A"));
  EXPECT_EQ(broker_.session_count(), 1u);
}

TEST_F(ApplicationTunnels, DeleteStopsTheTunnelThenRemovesTheFolder) {
  project("demo");
  ASSERT_TRUE(publish(kPublishA));
  auto deleted = delete_application(job_with_payload(R"({"applicationId":"A","projectSlug":"demo"})"), "dev");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->summary,
            "Application 'A' deleted on dev; project directory " + (home_.projects() / "demo").string() + " removed.");
  EXPECT_TRUE(broker_.wait_for([](const auto& s) { return s.size() == 1 && s[0].ended; }));
  EXPECT_FALSE(fs::exists(home_.projects() / "demo"));

  // The tunnel is stopped before a refusal.
  project("demo");
  ASSERT_TRUE(publish(kPublishA));
  ASSERT_FALSE(delete_application(job_with_payload(R"({"applicationId":"A","projectPath":"/"})"), "dev"));
  EXPECT_FALSE(published("A"));
  ASSERT_TRUE(publish(kPublishA));
  auto neither = delete_application(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().to_string(), "application job payload missing projectSlug or projectPath");
  EXPECT_FALSE(published("A"));
  EXPECT_TRUE(fs::exists(home_.projects() / "demo"));
}

// A project folder that is itself the mount point of a file system whose every stat is held (its
// root's included): the publish and the unpublish jobs ask it nothing and complete while it holds.
TEST_F(ApplicationTunnels, PublishAndUnpublishAskAFileSystemMountedOnTheFolderNothing) {
  std::future<std::string> publishing;  // joined only once the file system is gone
  testing::SlowFuse fuse(home_.projects() / "demo", "getattr");
  ASSERT_TRUE(fuse.mounted()) << fuse.output();
  publishing = std::async(std::launch::async, [&] {
    auto done = publish(kPublishA);
    return done ? done->summary : done.error().to_string();
  });
  ASSERT_EQ(publishing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << fuse.output();
  EXPECT_EQ(publishing.get(), "Application 'A' published on dev; public URL: https://app.example/");
  auto stopped = unpublish_application_tunnel(job_with_payload(R"({"applicationId":"A"})"), "dev");
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->summary, "Application 'A' tunnel stopped on dev; the public URL is no longer reachable.");
}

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

reports::CloudRemoteJob job_on_a(std::string id, std::string kind) {
  auto job = job_with_payload(R"({"applicationId":"A","projectSlug":"demo"})");
  job.id = std::move(id);
  job.action_kind = std::move(kind);
  return job;
}

constexpr std::string_view kStillListed =
    "skipping bootstrap of published tunnel; the application was unpublished or deleted and the cloud still lists it";

// A cloud's listing may name an application a while after the cloud accepted the report of the job
// that took it down (a store read from lagging replicas). After an unpublish or a delete the
// syncs leave it down while listings name it, saying so once, until a listing leaves it out; one
// that names it again after that publishes it. After the other kinds a listing publishes it at once.
TEST_F(ApplicationTunnels, AnApplicationAJobTookDownStaysDownUntilAListingLeavesItOut) {
  project("demo");
  const std::string named = R"({"tunnels":[)" + item("A", "demo") + "]}";
  const struct {
    const char* kind;
    bool down;
  } cases[] = {{"unpublish-application", true},
               {"delete-application", true},
               {"publish-application", false},
               {"materialize-application-placeholder", false}};
  for (const auto& c : cases) {
    const std::size_t said = logs_.count(kStillListed);
    {
      auto claim = ApplicationJobClaim::take(job_on_a("job-1", c.kind));
      ASSERT_TRUE(claim) << c.kind;
    }  // its report accepted at once
    list(named);
    republish();
    EXPECT_EQ(published("A"), !c.down) << c.kind;
    if (c.down) {
      list(named);
      republish();
      EXPECT_FALSE(published("A")) << c.kind;
      EXPECT_EQ(logs_.count(kStillListed), said + 1) << c.kind << logs_.text();
      list(R"({"tunnels":[]})");
      republish();
      list(named);
      republish();
      EXPECT_TRUE(published("A")) << c.kind;
    }
    (void)application_publisher().unpublish_sync("A");
  }
}

// A recorded unpublish (a run before a restart claimed it) whose report the outbox then delivers
// leaves its application down as one this run claimed does; a job the cloud sends for it (a
// placeholder here) gives it back to the syncs at once.
TEST_F(ApplicationTunnels, ARecordedUnpublishKeepsItsApplicationDownUntilAJobForItComes) {
  project("demo");
  const std::string named = R"({"tunnels":[)" + item("A", "demo") + "]}";
  ApplicationJobClaim::hold_recorded("A", job_on_a("job-u", "unpublish-application"));
  list(named);
  republish();
  EXPECT_FALSE(published("A"));  // its report waits
  ApplicationJobClaim::report_settled("A", "job-u");
  list(named);
  republish();
  EXPECT_FALSE(published("A")) << logs_.text();
  {
    auto claim = ApplicationJobClaim::take(job_on_a("job-m", "materialize-application-placeholder"));
    ASSERT_TRUE(claim);
  }
  list(named);
  republish();
  EXPECT_TRUE(published("A")) << logs_.text();
}

// What the latest job on the application left decides: a publish that takes it over while an
// unpublish's report waits hands it back to the syncs live, so a listing naming it publishes it.
TEST_F(ApplicationTunnels, APublishOverAWaitingUnpublishHandsTheApplicationBackLive) {
  project("demo");
  ApplicationJobClaim::hold_recorded("A", job_on_a("job-u", "unpublish-application"));
  {
    auto claim = ApplicationJobClaim::take(job_on_a("job-p", "publish-application"));
    ASSERT_TRUE(claim);
  }
  ApplicationJobClaim::report_settled("A", "job-u");
  list(R"({"tunnels":[)" + item("A", "demo") + "]}");
  republish();
  EXPECT_TRUE(published("A")) << logs_.text();
}

// A listing asked before the hand-back tells nothing of it, even one that leaves the application
// out: the application stays down until a listing asked after the hand-back leaves it out.
TEST_F(ApplicationTunnels, AListingAskedBeforeTheHandBackDoesNotGiveTheApplicationBack) {
  project("demo");
  ApplicationJobClaim::hold_recorded("A", job_on_a("job-u", "unpublish-application"));
  list(R"({"tunnels":[]})");
  cloud_.on_request([](const testing::FakeCloudRequest& request) {
    if (request.route == kTunnelsRoute) ApplicationJobClaim::report_settled("A", "job-u");
  });
  republish();
  cloud_.on_request(nullptr);
  const std::string named = R"({"tunnels":[)" + item("A", "demo") + "]}";
  list(named);
  republish();
  EXPECT_FALSE(published("A")) << logs_.text();
  list(R"({"tunnels":[]})");
  republish();
  list(named);
  republish();
  EXPECT_TRUE(published("A")) << logs_.text();
}

}  // namespace
}  // namespace velk::daemon::apps
