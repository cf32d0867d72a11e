// Application jobs claimed by the job pass, with the agent home and the system root in one temp
// folder: publishing through the fake tunnel broker and deleting inside the projects folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/apps/application_publisher.h"
#include "daemon/apps/apps_test_support.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/jobs/job_pass.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::BrokerScript;
using testing::FakeCloud;
using testing::FakeCloudResponse;

using test::kClaimRoute;
using test::kStatusRoute;

tunnel::SupervisorTimings quick_supervisor() {
  tunnel::SupervisorTimings t;
  t.poll_interval = std::chrono::milliseconds(10);
  t.backoff_unit = std::chrono::milliseconds(1);
  return t;
}

class JobPassAppsTest : public ::testing::Test {
 protected:
  JobPassAppsTest() {
    const fs::path root = home_.root();
    testing::write_file(root / "bootstrap-state.json", R"({"version": 1, "device": {"hostname": "D",
      "hardware_model": "board", "serial_number": "S-1", "supported": true}, "provisioning": "connected",
      "wifi": {"hidden": false}, "setup_complete": true, "created_at_unix": 1, "updated_at_unix": 2})");
    auto& c = inputs_.config;
    c.state_path = root / "bootstrap-state.json";
    c.setup_root = root / "setup";
    c.cloud = foundation::CloudSyncConfig{.api_base_url = cloud_.base_url(),
                                          .prototype_access_key = cloud_.prototype_access_key(),
                                          .bridge_state_path = root / "cloud-bridge-state.json",
                                          .outbox_path = root / "cloud-outbox.json",
                                          .request_timeout = std::chrono::seconds(10)};
    cloud::CloudBridgeState state;
    state.device_id = "dev-1";
    state.claim_state = "claimed";
    state.claim_token = "claim-token-1";
    state.credential_exchange_path = "/api/v1/devices/dev-1/credentials/exchange";
    state.device_credential = credential_;
    EXPECT_TRUE(cloud::save_cloud_bridge_state(c.cloud->bridge_state_path, state));
  }
  ~JobPassAppsTest() override { (void)apps::application_publisher().unpublish_sync("A"); }

  // Each job queued has an id of its own: one the cloud hands out again after its report is not run.
  void queue(std::string_view kind, std::string_view payload) {
    const std::string id = "job-" + std::to_string(++queued_);
    cloud_.script(std::string(kClaimRoute),
                  FakeCloudResponse::json(200, R"({"id":")" + id + R"(","deviceId":"dev-1","actionKind":")" + std::string(kind) +
                                                   R"(","state":"queued","progressPercent":0,"createdAtIso":"a",)"
                                                   R"("updatedAtIso":"b","summary":"","payload":)" +
                                                   std::string(payload) + "}"));
  }

  // The report's summary, and the outcome's state.
  std::pair<std::string, std::string> run() {
    auto outcome = process_cloud_job_once_blocking(inputs_);
    EXPECT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
    const auto reports = cloud_.requests_on(kStatusRoute);
    if (!outcome || !*outcome || reports.empty()) return {};
    return {nlohmann::json::parse(reports.back().body).value("summary", ""), (*outcome)->state};
  }

  std::string fetch_root_through_broker() {
    const std::string frame =
        R"({"type":"http.request","requestId":"r1","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})";
    EXPECT_TRUE(broker_.send_text(0, frame));
    std::string body;
    broker_.wait_for([&](const auto& sessions) {
      if (sessions.empty()) return false;
      for (const auto& text : sessions[0].texts()) {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_object() && json.value("type", "") == "http.response") {
          body = foundation::base64_decode(json.value("bodyBase64", "")).value_or("");
          return true;
        }
      }
      return false;
    });
    return body;
  }

  apps::test::ScratchHome home_;
  FakeCloud cloud_;
  testing::FakeTunnelBroker& broker_ = cloud_.tunnel_broker();
  std::string credential_ = cloud_.issue_credential();
  JobPassInputs inputs_;
  int queued_ = 0;
  apps::ScopedApplicationPublisher publisher_{quick_supervisor()};
};

constexpr std::string_view kPublishA =
    R"({"applicationId":"A","tunnelId":"t","publicSlug":"s","localPort":1,"projectSlug":"demo"})";

TEST_F(JobPassAppsTest, PublishIsReportedAndServesTheProjectFolder) {
  testing::write_file(home_.projects() / "demo/index.html", "hello from demo");
  queue("publish-application", kPublishA);
  const auto [summary, state] = run();
  EXPECT_EQ(state, "succeeded");
  EXPECT_EQ(summary, "Application 'A' published on D; public URL: https://app.example/");
  EXPECT_EQ(fetch_root_through_broker(), "hello from demo");
  EXPECT_EQ(broker_.sessions().at(0).upgrade.header("X-Velk-Device-Credential"), credential_);
}

TEST_F(JobPassAppsTest, ABrokerRefusalFailsTheJobWithoutRenewingTheCredential) {
  testing::write_file(home_.projects() / "demo/index.html", "hello");
  broker_.script(BrokerScript{.upgrade_status = 401});
  queue("publish-application", kPublishA);
  const auto [summary, state] = run();
  EXPECT_EQ(state, "failed");
  EXPECT_THAT(summary, StartsWith("Publish app failed on D: tunnel handshake failed: "));
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);
  EXPECT_EQ(broker_.session_count(), 1u);
}

TEST_F(JobPassAppsTest, DeleteOutsideTheProjectsFolderRemovesNothing) {
  const fs::path kept = home_.projects() / "demo/index.html";
  testing::write_file(kept, "keep");
  for (const std::string path : {"/", ""}) {
    SCOPED_TRACE(path);
    queue("delete-application", R"({"applicationId":"A","projectPath":")" + path + R"("})");
    const auto [summary, state] = run();
    EXPECT_EQ(state, "failed");
    EXPECT_THAT(summary, StartsWith("Delete app failed on D: "));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(home_.root() / "bootstrap-state.json"));
  }
}

}  // namespace
}  // namespace velk::daemon::jobs
