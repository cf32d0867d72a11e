#pragma once
// What the gateway's claim, client and driver tests share: the fake cloud with a device that
// holds a credential it accepts, the bridge-state and outbox files in a temp folder, the fake
// agent runtime, and timings shrunk from minutes to what a test can wait.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/gateway/api_run_driver.h"
#include "daemon/gateway/api_run_timings.h"
#include "daemon/gateway/ondrel_api_client.h"
#include "daemon/outbox/outbox_file.h"
#include "testing/fake_agent.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::gateway::test_support {

using namespace std::chrono_literals;

inline constexpr std::string_view kClaimRoute = "POST /api/v1/devices/{}/gateway-turns/claim-next";
inline constexpr std::string_view kSignalsRoute = "GET /api/v1/devices/{}/gateway-turns/{}/signals";
inline constexpr std::string_view kChunkRoute = "POST /api/v1/devices/{}/gateway-turns/{}/chunks";
inline constexpr std::string_view kCompleteRoute = "POST /api/v1/devices/{}/gateway-turns/{}/complete";
inline constexpr std::string_view kRunIdRoute = "PUT /api/v1/devices/{}/gateway-turns/{}/ondrel-run-id";
inline constexpr std::string_view kDeviceId = "device-1";

// Waits a test can sit through. The stream's own limit stays long: a read waits for its line.
// Polls `done` until it holds (a test that waits on another thread's progress).
template <class Done>
void wait_for(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
}

inline ApiRunTimings quick_timings() {
  ApiRunTimings t;
  t.connect_limit = 10s;
  t.request_limit = 20s;
  t.stream_limit = 20s;
  t.stop_limit = 10s;
  t.idle_end = 20s;
  t.approval_wait = 20s;
  t.approval_poll = 10ms;
  t.signals_spacing = 0ms;  // a poll before every read keeps the tests' signal scripts in step with the lines
  t.drain = 10s;
  t.read_pause = 10ms;
  return t;
}

class CloudDeviceTest : public ::testing::Test {
 protected:
  CloudDeviceTest() {
    credential_ = cloud_.issue_credential();
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = cloud_.prototype_access_key();
    config_.bridge_state_path = dir_ / "runtime" / "cloud-bridge-state.json";
    config_.outbox_path = dir_ / "runtime" / "cloud-outbox.json";
    config_.request_timeout = std::chrono::seconds(10);
    state_.device_id = std::string(kDeviceId);
    state_.claim_state = "claimed";
    state_.device_credential = credential_;
    state_.credential_header_name = "X-Velk-Device-Credential";
    EXPECT_TRUE(cloud::save_cloud_bridge_state(config_.bridge_state_path, state_));
  }

  // The cloud stops taking the device's credential (answering `status`), while the shared
  // bridge-state file already holds a new one it takes: the credential handling's reload cures it.
  void rotate_credential_in_file(int status) {
    cloud_.set_rejection_status(status);
    cloud_.revoke_credential(credential_);
    cloud::CloudBridgeState rotated = state_;
    rotated.device_credential = cloud_.issue_credential();
    ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.bridge_state_path, rotated));
  }

  std::string url(std::string_view path) const { return config_.api_base_url + std::string(path); }

  testing::LogCapture logs_;
  testing::FakeCloud cloud_;
  testing::TempDir dir_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
  cloud::CloudBridgeState state_;
};

inline constexpr std::string_view kPlantedKey = "bearer-key-planted-4471";

inline std::string chunk(std::string_view content, int sequence, bool is_final) {
  return R"({"content":")" + std::string(content) + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"isFinal":)" + (is_final ? "true" : "false") + "}";
}

// The driver against both fakes, with the device of CloudDeviceTest.
class ApiRunTest : public CloudDeviceTest {
 protected:
  ApiRunTest() : server_{agent_.base_url(), std::string(kPlantedKey)} {
    turn_.id = "t1";
    turn_.session_id = "S";
    turn_.device_id = std::string(kDeviceId);
    turn_.state = "claimed";
    turn_.content = "Hi";
  }
  ~ApiRunTest() override {
    testing::assert_no_secrets(logs_.text(), {{"bearer key", std::string(kPlantedKey)}, {"credential", credential_}});
  }

  foundation::Result<OndrelApiRunOutcome> run(std::optional<std::string> model = "m") {
    args_ = ondrel_api_run_args_for(turn_, std::move(model));
    approval_in_progress_ = args_.approval_choice.has_value();
    return run_ondrel_chat_via_api_runs(server_, turn_, args_, ApiRunCloud{config_, std::string(kDeviceId), state_},
                                        streamed_, approval_in_progress_, timings_);
  }

  std::vector<std::string> chunks() const {
    std::vector<std::string> bodies;
    for (const auto& r : cloud_.requests_on(kChunkRoute)) bodies.push_back(r.body);
    return bodies;
  }
  std::vector<std::string> start_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : agent_.requests_on("POST", "")) bodies.push_back(r.body);
    return bodies;
  }
  outbox::CloudOutbox outbox() const {
    auto loaded = outbox::load_cloud_outbox(config_.outbox_path);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? *loaded : outbox::CloudOutbox{};
  }

  testing::FakeAgent agent_;
  OndrelApiServer server_;
  CloudGatewayTurn turn_;
  OndrelApiRunArgs args_;
  std::uint64_t streamed_ = 0;
  bool approval_in_progress_ = false;
  ApiRunTimings timings_ = quick_timings();
};

}  // namespace velk::daemon::gateway::test_support
