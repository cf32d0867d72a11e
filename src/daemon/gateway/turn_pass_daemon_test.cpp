// The built velk-daemon in loop mode against the fake cloud: after every successful sync it
// claims one gateway turn, and a later tick logs what became of it. Only turns that end before
// the session-folder snapshot run here: the agent home and the session map are fixed paths.
#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/providers/provider_state_file.h"
#include "daemon/gateway/api_run_test_support.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloudResponse;

using test_support::kClaimRoute;
using test_support::kCompleteRoute;
constexpr std::string_view kSynced = "synced daemon runtime state to velk Cloud";

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

TEST(GatewayTurnsInTheLoop, ClaimsAfterEverySyncAndLogsWhatBecameOfTheTurn) {
  testing::TempDir dir{"velk-turn-loop"};
  testing::FakeCloud cloud;
  testing::FakeBin bin;
  testing::FakeOndrel ondrel = bin.ondrel();
  dir.write("ondrel/config.yaml", "terminal: {}\n");
  dir.write("ondrel/.env", "");
  ondrel.program().on({"config", "path"}).stdout((dir / "ondrel/config.yaml").string());
  ondrel.program().on({"config", "env-path"}).stdout((dir / "ondrel/.env").string());
  providers::ProviderConfigSyncState synced;
  synced.providers = {{"ollama", std::nullopt, {{"base_url", "http://127.0.0.1:11434/v1"}}, {}, "llama3"}};
  synced.catalogs = {{"ollama", "http://127.0.0.1:11434/v1", "not-required", "iso", foundation::now_unix_seconds(),
                      {"llama3"}}};
  ASSERT_TRUE(providers::save_provider_config_sync_state(providers::provider_config_sync_state_path(dir / "setup"),
                                                         synced));
  dir.write("bootstrap-state.json", R"({"version": 1,
    "device": {"hostname": "velk-loop", "hardware_model": "test-board", "serial_number": "LOOP-1", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})");
  dir.mkdir("work");

  testing::DaemonProcess daemon;
  daemon.state_in(dir.path())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .env("VELK_ONDREL_CLI_BIN_PATH", ondrel.path().string())
      .env("VELK_ONDREL_CHAT_WORKDIR", (dir / "work").string())
      .env("ONDREL_API_SERVER_PORT", "1")
      .env("ONDREL_API_SERVER_KEY", "bearer-key-planted-9913")
      .path(bin.path_with_bin_first())
      .args({"--state-path", (dir / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "1"});
  daemon.start();

  // An empty queue: one claim after each successful sync, and no turn line.
  ASSERT_TRUE(daemon.wait_until([&](const std::string& out, const std::string&) { return count_of(out, kSynced) >= 3; },
                                60s))
      << daemon.stdout_so_far() << daemon.stderr_so_far();
  // The latest sync's claim may still be on its way.
  const std::size_t syncs_before = count_of(daemon.stdout_so_far(), kSynced);
  const std::size_t claims = cloud.request_count(kClaimRoute);
  const std::size_t syncs_after = count_of(daemon.stdout_so_far(), kSynced);
  EXPECT_TRUE(claims + 1 >= syncs_before && claims <= syncs_after)
      << claims << " claims, " << syncs_before << ".." << syncs_after << " syncs";
  EXPECT_EQ(count_of(daemon.stdout_so_far(), "gateway turn"), 0u) << daemon.stdout_so_far();

  // A turn naming a provider the device lacks: its failure completion, then the turn line.
  testing::FakeGatewayTurn turn;
  turn.model_provider = "google";
  cloud.queue_gateway_turn(turn);
  EXPECT_TRUE(daemon.wait_for_output("processed one queued velk Cloud gateway turn turn_id=t1 session_id=S "
                                     "state=failed streamed_chunks=0 queued_for_retry=false",
                                     60s))
      << daemon.stdout_so_far();
  const auto completions = cloud.requests_on(kCompleteRoute);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].body,
            R"({"content":"Ondrel could not complete this turn on the device. Ondrel chat turn failed: Selected )"
            R"(profile provider 'google' is not configured on this Ondrel Agent.","isFinal":true})");
  EXPECT_EQ(completions[0].signature_valid, std::optional<bool>(true));

  // A claim the cloud fails.
  cloud.script(std::string(kClaimRoute), FakeCloudResponse::json(500, R"({"error":"down"})"));
  EXPECT_TRUE(daemon.wait_for_output("failed to execute a queued velk Cloud gateway turn; draining remaining", 60s))
      << daemon.stdout_so_far();

  auto result = daemon.stop();
  const std::string output = result.out + result.err;
  EXPECT_EQ(ondrel.sessions().size(), 0u);
  EXPECT_TRUE(bin.call_lines("ondrel").size() >= 2u);
  for (const auto& line : bin.call_lines("ondrel")) EXPECT_TRUE(line.starts_with("config ")) << line;
  auto state = cloud::load_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json");
  ASSERT_TRUE(state && state->device_credential && state->claim_token);
  testing::assert_no_secrets(output, {{"bearer key", "bearer-key-planted-9913"},
                                      {"access key", cloud.prototype_access_key()},
                                      {"claim token", *state->claim_token},
                                      {"credential", *state->device_credential}});
}

}  // namespace
}  // namespace velk::daemon::gateway
