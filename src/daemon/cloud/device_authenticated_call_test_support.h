#pragma once
// A claimed device's state file and a fake cloud that knows its credentials, for the tests of the
// calls made with the device credential.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::cloud::test_support {

// What these tests read of the cloud's answer to a posted report.
struct ReportAnswer {
  std::string device_id;
};

}  // namespace velk::daemon::cloud::test_support

template <>
struct velk::common::json::Record<velk::daemon::cloud::test_support::ReportAnswer> {
  using R = velk::daemon::cloud::test_support::ReportAnswer;
  static constexpr std::string_view name = "ReportAnswer";
  static constexpr auto fields() { return std::tuple{field::required("deviceId", &R::device_id)}; }
};

namespace velk::daemon::cloud::test_support {

using testing::FakeCloud;
using testing::FakeCloudResponse;

using velk::testing::kTelemetryRoute;
inline const std::string kDeviceExchangeRoute(FakeCloud::kExchangeRoute);
inline const std::string kClaimToken = "claim-token-planted-5150";
inline const std::string kOldCredential = "cred-old-planted-1";
inline const std::string kOtherCredential = "cred-other-planted-2";
inline const std::string kNewCredential = "cred-new-planted-3";

class AuthenticatedCallTest : public ::testing::Test {
 protected:
  AuthenticatedCallTest() {
    config_.api_base_url = cloud_.base_url();
    config_.prototype_access_key = cloud_.prototype_access_key();
    config_.bridge_state_path = dir_ / "runtime" / "cloud-bridge-state.json";
    config_.request_timeout = std::chrono::seconds(5);
  }

  ~AuthenticatedCallTest() override {
    testing::assert_no_secrets(logs_.text(), {{"claim token", kClaimToken},
                                              {"old credential", kOldCredential},
                                              {"other credential", kOtherCredential},
                                              {"new credential", kNewCredential}});
  }

  // A claimed device holding `credential`, saved to the shared file.
  CloudBridgeState device(std::optional<std::string> credential, std::optional<std::string> claim_state = "claimed",
                          bool with_token = true) {
    CloudBridgeState state;
    state.device_id = "device-1";
    state.device_name = "Kitchen";
    state.claim_code = "CLAIM-1";
    state.claim_state = std::move(claim_state);
    if (with_token) {
      state.claim_token = kClaimToken;
      state.credential_exchange_path = "/api/v1/devices/device-1/credentials/exchange";
    }
    state.device_credential = std::move(credential);
    if (state.device_credential) state.credential_header_name = "X-Velk-Device-Credential";
    state.registered_at_unix = 1700000000;
    state.last_registration_attempt_unix = 1700000000;
    EXPECT_TRUE(save_cloud_bridge_state(config_.bridge_state_path, state));
    return state;
  }

  void script_exchange(const std::string& credential) {
    cloud_.add_credential(credential);
    cloud_.script(kDeviceExchangeRoute,
                  FakeCloudResponse::json(200, R"({"deviceId":"device-1","deviceCredential":")" + credential +
                                                   R"(","credentialHeaderName":"X-Velk-Device-Credential",)"
                                                   R"("issuedAtIso":"2024-01-01T00:00:00Z"})"));
  }

  // A signed report post, the call every test wraps.
  CloudResult<ReportAnswer> post_report(std::string_view credential) {
    return signed_request_json<ReportAnswer>(config_, "POST", "/api/v1/devices/device-1/telemetry",
                                             common::json::Value{{"health", "healthy"}}, credential);
  }

  foundation::Result<ReportAnswer> call(CloudBridgeState& state) {
    return device_authenticated_cloud_call(config_, state, [&](const std::string& credential) {
      credentials_used_.push_back(credential);
      return post_report(credential);
    });
  }

  std::string file() const { return testing::read_file(config_.bridge_state_path); }
  std::size_t telemetry_count() const { return cloud_.request_count(kTelemetryRoute); }
  std::size_t exchange_count() const { return cloud_.request_count(kDeviceExchangeRoute); }
  std::string rejected_text() const {
    return "cloud request to " + config_.api_base_url +
           R"(/api/v1/devices/device-1/telemetry returned HTTP 401: {"error":"unknown or revoked device credential"})";
  }

  testing::LogCapture logs_;
  FakeCloud cloud_;
  testing::TempDir dir_;
  foundation::CloudSyncConfig config_;
  std::vector<std::string> credentials_used_;
};

}  // namespace velk::daemon::cloud::test_support
