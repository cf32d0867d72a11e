// One cloud sync cycle, run blocking against the fake cloud: registration, the credential's
// exchange and the telemetry post in turn, what stops a cycle, and the bridge state it saves.
#include "daemon/sync/sync_cycle.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/sync/sync_cycle_test_support.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync {
namespace {

using namespace test_support;

TEST_F(SyncCycleTest, RegistersThenExchangesThenPostsTelemetry) {
  // Cycle 1: registration only.
  CloudSyncOutcome first = run_outcome();
  EXPECT_EQ(first, (CloudSyncOutcome{.device_id = "device-1",
                                     .latest_health = "warning",
                                     .queued_job_count = 0,
                                     .queued_turn_count = 0,
                                     .pending_outbox_entries = 0,
                                     .used_device_credential = false}));
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 1u);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
  CloudBridgeState state = bridge_state();
  EXPECT_EQ(state.device_id, "device-1");
  EXPECT_EQ(state.device_name, "velk-kitchen");
  EXPECT_TRUE(state.claim_token.has_value());
  EXPECT_EQ(state.device_credential, std::nullopt);
  EXPECT_EQ(state.last_registration_attempt_unix, kStart);
  EXPECT_EQ(state.registered_at_unix, kStart);
  EXPECT_EQ(state.last_telemetry_attempt_unix, std::nullopt);
  EXPECT_EQ(state.last_error, std::nullopt);

  // Cycle 2: claim-token exchange, then telemetry.
  clock_.set_unix_seconds(kStart + 15);
  CloudSyncOutcome second = run_outcome();
  EXPECT_EQ(second, (CloudSyncOutcome{.device_id = "device-1",
                                      .latest_health = "healthy",
                                      .queued_job_count = 0,
                                      .queued_turn_count = 0,
                                      .pending_outbox_entries = 0,
                                      .used_device_credential = true}));
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 1u);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 1u);
  ASSERT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_EQ(cloud_.requests_on(kTelemetryRoute)[0].signature_valid, true);
  state = bridge_state();
  EXPECT_TRUE(state.device_credential.has_value());
  EXPECT_EQ(state.claim_state, "claimed");
  EXPECT_EQ(state.last_registration_attempt_unix, kStart);
  EXPECT_EQ(state.last_telemetry_attempt_unix, kStart + 15);
  EXPECT_EQ(state.last_telemetry_accepted_unix, kStart + 15);

  // Cycle 3: telemetry alone.
  clock_.set_unix_seconds(kStart + 30);
  CloudSyncOutcome third = run_outcome();
  EXPECT_EQ(third, second);
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 1u);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 2u);
  state = bridge_state();
  EXPECT_EQ(state.last_telemetry_attempt_unix, kStart + 30);
  EXPECT_EQ(state.last_telemetry_accepted_unix, kStart + 30);
  EXPECT_EQ(state.last_error, std::nullopt);
  EXPECT_TRUE(outbox().entries.empty());
}

TEST_F(SyncCycleTest, SetupNotCompleteTouchesNothing) {
  for (bool missing : {true, false}) {
    if (missing) {
      std::filesystem::remove(dir_ / "bootstrap-state.json");
    } else {
      dir_.write("bootstrap-state.json", bootstrap_json(false));
    }
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime"));
  }
}

TEST_F(SyncCycleTest, UnreadableBootstrapIsADeviceError) {
  dir_.write("bootstrap-state.json", "{\"version\": 1}");
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Device);
  EXPECT_THAT(result.error().to_string(), HasSubstr("missing field `device`"));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SyncCycleTest, PostErrorsThatLookSecretAreStoredRedacted) {
  become_claimed();
  cloud_.script(std::string(kTelemetryRoute),
                FakeCloudResponse::json(500, R"({"error":"credential token tok-123 expired"})"));
  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.pending_outbox_entries, 1u);
  EXPECT_EQ(bridge_state().last_error, "<redacted>");
  std::ifstream file(inputs().cloud.bridge_state_path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
}

TEST_F(SyncCycleTest, ExchangeRefusedEndsOnTheNoCredentialPath) {
  CloudBridgeState state;
  state.device_id = "device-9";
  state.claim_token = "unknown-token";
  state.credential_exchange_path = "/api/v1/devices/device-9/credentials/exchange";
  state.last_error = "old trouble";
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state).has_value());

  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome, (CloudSyncOutcome{.device_id = "device-9", .latest_health = "warning"}));
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, RegistrationConflictEndsWithoutOutcome) {
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(409, R"({"error":"claimed"})"));
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_FALSE(result->has_value());
  CloudBridgeState state = bridge_state();
  EXPECT_TRUE(state.already_registered);
  EXPECT_EQ(state.device_id, std::nullopt);
  EXPECT_EQ(state.last_error,
            "Device already registered and claimed \u2014 decommission or reset from the velk Cloud dashboard.");
  EXPECT_EQ(state.last_registration_attempt_unix, kStart);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);
}

TEST_F(SyncCycleTest, RegistrationFailureKeepsTheStateFileAsItWas) {
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(500, R"({"error":"down"})"));
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(), HasSubstr("returned HTTP 500"));
  EXPECT_FALSE(std::filesystem::exists(inputs().cloud.bridge_state_path));
}

TEST_F(SyncCycleTest, RegistrationFailureKeepsThePreviousAttemptTime) {
  CloudBridgeState state;
  state.last_registration_attempt_unix = kStart - 600;
  state.already_registered = true;
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state).has_value());
  for (auto response : {FakeCloudResponse::json(500, "{}"), FakeCloudResponse::dropped()}) {
    cloud_.script(std::string(kRegisterRoute), response);
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(bridge_state(), state);
  }
}

TEST_F(SyncCycleTest, NoSerialFailsEvenWhenRegistered) {
  become_claimed();
  dir_.write("bootstrap-state.json", bootstrap_json(true, false));
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "cloud registration requires a serial number or primary MAC in bootstrap state");
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
}

TEST_F(SyncCycleTest, SaveKeepsAConcurrentCredentialChange) {
  become_claimed();
  // Another task swaps in a fresh credential while this cycle posts.
  const std::string fresh = cloud_.issue_credential();
  cloud_.on_request([&, done = false](const testing::FakeCloudRequest& r) mutable {
    if (done || r.route != kTelemetryRoute) return;
    done = true;
    CloudBridgeState swapped = bridge_state();
    swapped.device_credential = fresh;
    ASSERT_TRUE(cloud::save_cloud_bridge_state_changes(inputs().cloud.bridge_state_path, bridge_state(), swapped));
  });
  run_outcome();
  EXPECT_EQ(bridge_state().device_credential, fresh);
  EXPECT_EQ(bridge_state().last_telemetry_attempt_unix, now());
}

TEST_F(SyncCycleTest, AFileDamagedBeforeTheSaveKeepsTheDeviceIdentity) {
  become_claimed();
  const CloudBridgeState claimed = bridge_state();
  // While the cycle posts, the file is damaged beyond repair.
  cloud_.on_request([&, done = false](const testing::FakeCloudRequest& r) mutable {
    if (done || r.route != kTelemetryRoute) return;
    done = true;
    dir_.write("runtime/cloud-bridge-state.json", "{\"version\":");
  });
  testing::LogCapture logs;
  run_outcome();
  EXPECT_EQ(logs.count("cloud-bridge-state.json is corrupted beyond lenient repair; resetting to default state"), 1u);
  const CloudBridgeState saved = bridge_state();
  EXPECT_EQ(saved.device_id, claimed.device_id);
  EXPECT_EQ(saved.claim_code, claimed.claim_code);
  EXPECT_EQ(saved.claim_state, "claimed");
  EXPECT_EQ(saved.device_credential, claimed.device_credential);
  EXPECT_EQ(saved.last_telemetry_attempt_unix, now());
  // So the next cycle posts as the same device instead of registering again.
  cloud_.clear_requests();
  run_outcome();
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
}

TEST_F(SyncCycleTest, TrailingBytesAreWarnedAboutOncePerPass) {
  become_claimed();
  const std::string record = testing::read_file(inputs().cloud.bridge_state_path);
  for (const bool with_credential : {true, false}) {
    // Without a credential the pass also reloads the file for one before it exchanges its token.
    CloudBridgeState state = bridge_state();
    if (!with_credential) state.device_credential.reset();
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state));
    dir_.write("runtime/cloud-bridge-state.json",
               testing::read_file(inputs().cloud.bridge_state_path) + "\n{\"version\": 2}\n");
    testing::LogCapture logs;
    run_outcome();
    EXPECT_EQ(logs.count("cloud-bridge-state.json had trailing bytes; parsed the leading value leniently"), 1u)
        << "credential held: " << with_credential;
    EXPECT_TRUE(bridge_state().device_credential.has_value());
    clock_.advance(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace velk::daemon::sync
