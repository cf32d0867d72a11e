#pragma once
// The gateway-turn pass tests' fixture: the pass in process against the fake cloud, the fake agent
// runtime and the fake `ondrel`, with a claimed device whose synced providers hold only "ollama";
// the agent home, the session map and the current-session file sit below a scratch system root.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/gateway/api_run_test_support.h"
#include "daemon/gateway/gateway_test_support.h"
#include "daemon/gateway/turn_pass.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/providers/provider_state_file.h"
#include "testing/fake_agent.h"
#include "testing/fake_cloud.h"
#include "testing/secret_scan.h"

namespace velk::daemon::gateway::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGatewayTurn;

inline std::string bootstrap_json(bool setup_complete) {
  return std::string(R"({"version": 1, "device": {"hostname": "velk-kitchen", "hardware_model": "test-board",
    "serial_number": "SN-0042", "supported": true}, "provisioning": "connected", "wifi": {"hidden": false},
    "setup_complete": )") + (setup_complete ? "true" : "false") + R"(, "created_at_unix": 1, "updated_at_unix": 2})";
}

inline std::string completion(std::string_view content, std::string_view files_json = "") {
  std::string body = R"({"content":")" + std::string(content) + R"(","isFinal":true)";
  if (!files_json.empty()) body += R"(,"generatedFiles":)" + std::string(files_json);
  return body + "}";
}

class TurnPassTest : public test_support::GatewayCliTest {
 protected:
  TurnPassTest() {
    credential_ = cloud_.issue_credential();
    foundation::CloudSyncConfig& c = inputs_.cloud;
    c.api_base_url = cloud_.base_url();
    c.prototype_access_key = cloud_.prototype_access_key();
    c.bridge_state_path = data_ / "runtime/cloud-bridge-state.json";
    c.outbox_path = data_ / "runtime/cloud-outbox.json";
    c.request_timeout = 10s;
    inputs_.state_path = data_ / "bootstrap-state.json";
    inputs_.setup_root = data_ / "setup";
    inputs_.cli_executable_path = cli();
    inputs_.gateway_turn_timeout = 60s;
    testing::write_file(inputs_.state_path, bootstrap_json(true));
    state_.device_id = std::string(kDeviceId);
    state_.claim_state = "claimed";
    state_.device_credential = credential_;
    state_.credential_header_name = "X-Velk-Device-Credential";
    state_.last_error = "an earlier failure";
    EXPECT_TRUE(cloud::save_cloud_bridge_state(c.bridge_state_path, state_));

    // The runtime's own configuration names no provider; the synced state holds only "ollama".
    testing::write_file(data_ / "ondrel/config.yaml", "terminal: {}\n");
    testing::write_file(data_ / "ondrel/.env", "");
    ondrel_.program().on({"config", "path"}).stdout((data_ / "ondrel/config.yaml").string());
    ondrel_.program().on({"config", "env-path"}).stdout((data_ / "ondrel/.env").string());
    providers::ProviderConfigSyncState synced;
    synced.providers = {{"ollama", std::nullopt, {{"base_url", "http://127.0.0.1:11434/v1"}}, {}, "llama3"}};
    synced.catalogs = {{"ollama", "http://127.0.0.1:11434/v1", "not-required", "iso",
                        foundation::now_unix_seconds(), {"llama3"}}};
    EXPECT_TRUE(providers::save_provider_config_sync_state(
        providers::provider_config_sync_state_path(inputs_.setup_root), synced));

    env_.set("ONDREL_API_SERVER_URL", "http://127.0.0.1");
    env_.set("ONDREL_API_SERVER_PORT", std::to_string(agent_.port()));
    env_.set("ONDREL_API_SERVER_KEY", std::string(kPlantedKey));
  }
  ~TurnPassTest() override {
    testing::assert_no_secrets(logs_.text(), {{"bearer key", std::string(kPlantedKey)}, {"credential", credential_}});
  }

  static FakeGatewayTurn turn() {
    FakeGatewayTurn t;
    t.model_provider = "ollama";
    return t;
  }
  void close_agent_port() { env_.set("ONDREL_API_SERVER_PORT", "1"); }
  void cli_answers(const std::string& shell) { ondrel_.program().on_prefix({"chat"}).shell(shell); }

  foundation::Result<std::optional<CloudGatewayTurnOutcome>> run_pass() {
    return process_cloud_gateway_turn_once_blocking(inputs_, timings_);
  }
  CloudGatewayTurnOutcome outcome_of_pass() {
    auto result = run_pass();
    EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result && *result);
    return result && *result ? **result : CloudGatewayTurnOutcome{};
  }

  std::vector<std::string> bodies(std::string_view route) const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests_on(route)) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> chat_lines() const {
    std::vector<std::string> out;
    for (const auto& line : cli_lines()) {
      if (line.starts_with("chat ")) out.push_back(line);
    }
    return out;
  }
  cloud::CloudBridgeState saved_state() const {
    auto loaded = cloud::load_cloud_bridge_state(inputs_.cloud.bridge_state_path);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : cloud::CloudBridgeState{};
  }
  outbox::CloudOutbox outbox() const {
    auto loaded = outbox::load_cloud_outbox(inputs_.cloud.outbox_path);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : outbox::CloudOutbox{};
  }
  fs::path sessions() const { return root_ / "var/lib/velk-ondrel/setup/runtime/ondrel/data/.velk_data/Sessions"; }
  // What the cloud answers a failed post with, as the pass reports it.
  std::string http_500(std::string_view route_tail) const {
    return "cloud request to " + cloud_.base_url() + "/api/v1/devices/device-1/gateway-turns/t1/" +
           std::string(route_tail) + " returned HTTP 500: {}";
  }

  testing::FakeCloud cloud_;
  testing::FakeAgent agent_;
  fs::path data_ = root_ / "data";
  std::string credential_;
  GatewayTurnPassInputs inputs_;
  cloud::CloudBridgeState state_;
  ApiRunTimings timings_ = test_support::quick_timings();
};

}  // namespace velk::daemon::gateway::test_support
