// A call made with the device credential against the fake cloud: a rejected credential is looked
// for again in the shared file, then exchanged with the claim token, and a claimed device whose
// exchange fails loses its registration.
#include "daemon/cloud/device_authenticated_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/device_authenticated_call_test_support.h"
#include "daemon/foundation/state_writes.h"
#include "testing/bridge_state_file.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud {
namespace {

using testing::FakeCloudResponse;
using test_support::AuthenticatedCallTest;
using test_support::kClaimToken;
using test_support::kDeviceExchangeRoute;
using test_support::kNewCredential;
using test_support::kOldCredential;
using test_support::kOtherCredential;
using velk::testing::kTelemetryRoute;

// The file of the claimed device that `device()` saves, with the credential it holds now.
std::string state_file(std::optional<std::string> credential, std::optional<std::string> header_name) {
  return testing::bridge_state_file({.device_id = "device-1",
                                     .device_name = "Kitchen",
                                     .claim_code = "CLAIM-1",
                                     .claim_state = "claimed",
                                     .claim_token = kClaimToken,
                                     .credential_exchange_path = "/api/v1/devices/device-1/credentials/exchange",
                                     .device_credential = std::move(credential),
                                     .credential_header_name = std::move(header_name),
                                     .registered_at_unix = 1700000000,
                                     .last_registration_attempt_unix = 1700000000});
}

// The file once the registration was cleared for `last_error`.
std::string cleared_file(std::string last_error) {
  return testing::bridge_state_file({.registered_at_unix = 1700000000,
                                     .last_registration_attempt_unix = 1700000000,
                                     .last_error = std::move(last_error)});
}

TEST_F(AuthenticatedCallTest, ASuccessfulCallSavesNothing) {
  cloud_.add_credential(kOldCredential);
  CloudBridgeState state = device(kOldCredential);
  const std::string before = file();
  auto answer = call(state);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->device_id, "device-1");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(telemetry_count(), 1u);
  EXPECT_EQ(exchange_count(), 0u);
}

TEST_F(AuthenticatedCallTest, ErrorsThatAreNotRejectionsReturnAtOnce) {
  cloud_.add_credential(kOldCredential);
  CloudBridgeState state = device(kOldCredential);
  // Another task holds a newer credential in the file; it is not looked at.
  CloudBridgeState newer = state;
  newer.device_credential = kOtherCredential;
  ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, newer));
  for (auto response : {FakeCloudResponse::json(500, "HTTP 401 upstream"), FakeCloudResponse::dropped(),
                        FakeCloudResponse::json(200, "{}")}) {
    cloud_.script(std::string(kTelemetryRoute), response);
    auto result = call(state);
    ASSERT_FALSE(result);
    EXPECT_EQ(state.device_credential, kOldCredential);
  }
  EXPECT_EQ(telemetry_count(), 3u);
  EXPECT_EQ(exchange_count(), 0u);
  EXPECT_EQ(credentials_used_, std::vector<std::string>(3, kOldCredential));
}

TEST_F(AuthenticatedCallTest, RejectedThenReloadedThenRejectedThenExchangedSucceedsOnTheThirdCall) {
  CloudBridgeState state = device(kOldCredential);  // unknown to the cloud: 401
  // While the first call is in flight another task saves a credential the cloud also rejects.
  bool planted = false;
  cloud_.on_request([&](const testing::FakeCloudRequest& request) {
    if (request.route != kTelemetryRoute || planted) return;
    planted = true;
    CloudBridgeState other = *load_cloud_bridge_state(config_.bridge_state_path);
    other.device_credential = kOtherCredential;
    ASSERT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, other));
  });
  script_exchange(kNewCredential);

  auto answer = call(state);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(credentials_used_, (std::vector<std::string>{kOldCredential, kOtherCredential, kNewCredential}));
  EXPECT_EQ(telemetry_count(), 3u);
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(file(), state_file(kNewCredential, "X-Velk-Device-Credential"));
  EXPECT_EQ(state.device_credential, kNewCredential);
  EXPECT_TRUE(logs_.entries().empty()) << logs_.text();
}

TEST_F(AuthenticatedCallTest, ARejectedThirdCallReturnsItsOwnText) {
  CloudBridgeState state = device(kOldCredential);
  script_exchange(kNewCredential);
  cloud_.revoke_credential(kNewCredential);
  auto result = call(state);
  ASSERT_FALSE(result);
  // Reload found the same credential: no second call, then clear, exchange, last call.
  EXPECT_EQ(credentials_used_, (std::vector<std::string>{kOldCredential, kNewCredential}));
  EXPECT_EQ(result.error().to_string(), rejected_text());
  EXPECT_EQ(exchange_count(), 1u);
}

TEST_F(AuthenticatedCallTest, AnUnclaimedDeviceWithoutTokenEndsWithTheFirstRejectionAndNoCredential) {
  CloudBridgeState state = device(kOldCredential, "unclaimed", false);
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "cloud device credential was rejected and claim-token exchange did not return a fresh credential: " +
                rejected_text());
  auto on_disk = *load_cloud_bridge_state(config_.bridge_state_path);
  EXPECT_FALSE(on_disk.device_credential);
  EXPECT_FALSE(on_disk.credential_header_name);
  EXPECT_EQ(on_disk.device_id, "device-1");
  EXPECT_EQ(telemetry_count(), 1u);
  EXPECT_EQ(exchange_count(), 0u);
  EXPECT_TRUE(logs_.entries().empty());
}

TEST_F(AuthenticatedCallTest, AClaimedDeviceWhoseExchangeIsRefusedLosesItsRegistration) {
  CloudBridgeState state = device(kOldCredential);
  cloud_.script(kDeviceExchangeRoute, FakeCloudResponse::json(403, R"({"error":"claim token spent"})"));
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "cloud device credential was rejected and claim-token exchange did not return a fresh credential: " +
                rejected_text());
  EXPECT_EQ(file(), cleared_file("claimed-device credential rejected; clearing registration for re-registration"));
  EXPECT_FALSE(state.device_id);
  const auto entries = logs_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, foundation::log::Level::Warn);
  EXPECT_TRUE(entries[0].line.ends_with(
      "WARN velk_daemon: claimed device credential rejected and exchange failed; clearing registration for "
      "re-registration"))
      << entries[0].line;
  EXPECT_EQ(telemetry_count(), 1u);
  EXPECT_EQ(exchange_count(), 1u);
}

TEST_F(AuthenticatedCallTest, WithoutCredentialTheFileIsReadFirstThenTheTokenExchanged) {
  cloud_.add_credential(kOtherCredential);
  CloudBridgeState from_file = device(kOtherCredential);
  CloudBridgeState copy = from_file;
  copy.device_credential.reset();
  ASSERT_TRUE(call(copy));
  EXPECT_EQ(credentials_used_, std::vector<std::string>{kOtherCredential});
  EXPECT_EQ(exchange_count(), 0u);

  CloudBridgeState fresh = device(std::nullopt);
  script_exchange(kNewCredential);
  ASSERT_TRUE(call(fresh));
  EXPECT_EQ(credentials_used_.back(), kNewCredential);
  EXPECT_EQ(exchange_count(), 1u);
  EXPECT_EQ(file(), state_file(kNewCredential, "X-Velk-Device-Credential"));
}

TEST_F(AuthenticatedCallTest, NoCredentialAnywhereClearsOnlyAClaimedDevice) {
  struct Case {
    std::optional<std::string> claim_state;
    bool cleared;
  };
  const std::vector<Case> cases = {{"claimed", true},    {"CLAIMED", true},     {"Claimed", true},
                                   {" claimed", false},  {"claimed ", false},   {"unclaimed", false},
                                   {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim_state.value_or("<none>"));
    logs_.clear();
    CloudBridgeState state = device(std::nullopt, c.claim_state, false);
    const std::string before = file();
    auto result = call(state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "cloud device credential is unavailable and claim-token exchange did not return a fresh credential");
    if (c.cleared) {
      EXPECT_EQ(file(), cleared_file("claimed-device credential exchange failed; clearing registration for "
                                     "re-registration"));
      EXPECT_EQ(logs_.count("previously-claimed device lost credential exchange; clearing registration for "
                            "re-registration"),
                1u);
    } else {
      EXPECT_EQ(file(), before);
      EXPECT_EQ(state.device_id, "device-1");
      EXPECT_TRUE(logs_.entries().empty());
    }
  }
  EXPECT_EQ(telemetry_count(), 0u);
}

TEST_F(AuthenticatedCallTest, AFailingExchangeEndsTheCallWithoutClearing) {
  CloudBridgeState state = device(kOldCredential);
  const std::string url = config_.api_base_url + "/api/v1/devices/device-1/credentials/exchange";
  cloud_.script(kDeviceExchangeRoute, FakeCloudResponse::json(500, "exchange broke"));
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "cloud request to " + url + " returned HTTP 500: exchange broke");
  EXPECT_EQ(state.device_id, "device-1");
  EXPECT_EQ(file(), state_file(std::nullopt, std::nullopt));
}

// The disk refuses the cleared record: it is held, so the next sync of this process registers
// again rather than using the old identity, and the call says why it has no credential.
TEST_F(AuthenticatedCallTest, ARefusedSaveWhileClearingIsHeldForTheNextSync) {
  foundation::forget_state_writes();
  testing::write_file(dir_ / "blocker", "a file where a folder should be");
  config_.bridge_state_path = dir_ / "blocker" / "cloud-bridge-state.json";
  CloudBridgeState state;
  state.device_id = "device-1";
  state.claim_state = "claimed";
  auto result = call(state);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr("did not return a fresh credential"));
  EXPECT_FALSE(state.device_id);  // the copy is cleared all the same
  EXPECT_EQ(telemetry_count(), 0u);
  auto reloaded = load_cloud_bridge_state(config_.bridge_state_path);
  foundation::forget_state_writes();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->device_id, std::nullopt);
  EXPECT_THAT(reloaded->last_error.value_or(""), ::testing::HasSubstr("clearing registration"));
}

TEST_F(AuthenticatedCallTest, CallsWithoutAValueWork) {
  cloud_.add_credential(kOldCredential);
  CloudBridgeState state = device(kOldCredential);
  foundation::Status done = device_authenticated_cloud_call(config_, state, [&](const std::string&) -> CloudResult<void> {
    return cloud_failure("cloud request to x failed: refused");
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "cloud request to x failed: refused");
}

}  // namespace
}  // namespace velk::daemon::cloud
