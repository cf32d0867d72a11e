#pragma once
// The fixture of the application tunnel tests that run the jobs and the syncs in this process,
// against the fake cloud and its tunnel broker, with a scratch home and a publisher of their own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/apps/application_jobs.h"
#include "daemon/apps/application_publisher.h"
#include "daemon/apps/application_tunnels.h"
#include "daemon/apps/apps_test_support.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/foundation/base64.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tunnel_broker.h"
#include "testing/log_capture.h"

namespace velk::daemon::apps::test {
namespace fs = std::filesystem;
using testing::BrokerScript;
using testing::BrokerStep;
using testing::FakeCloud;
using testing::FakeCloudResponse;

inline constexpr std::string_view kTunnelsRoute = "GET /api/v1/devices/{}/tunnels";

inline tunnel::SupervisorTimings quick_supervisor() {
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

}  // namespace velk::daemon::apps::test
