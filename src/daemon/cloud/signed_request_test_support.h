#pragma once
// A fake cloud that checks the signature of every request, and the telemetry post the signed
// request tests make against it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/cloud/signed_request.h"
#include "testing/fake_cloud.h"

namespace velk::daemon::cloud::test_support {

struct TelemetryAnswer {
  std::string deviceId;
  std::uint32_t queuedJobCount = 0;
};

}  // namespace velk::daemon::cloud::test_support

template <>
struct velk::common::json::Record<velk::daemon::cloud::test_support::TelemetryAnswer> {
  static constexpr std::string_view name = "TelemetryAnswer";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    using T = velk::daemon::cloud::test_support::TelemetryAnswer;
    return std::tuple{required("deviceId", &T::deviceId), required("queuedJobCount", &T::queuedJobCount)};
  }
};

namespace velk::daemon::cloud::test_support {

using common::json::Value;
using testing::FakeCloud;
using testing::FakeCloudResponse;

inline const std::string kTelemetryPath = "/api/v1/devices/dev-1/telemetry";

class SignedRequestTest : public ::testing::Test {
 protected:
  SignedRequestTest() {
    credential_ = cloud_.issue_credential() + " ";  // stored with a trailing blank
    config_.api_base_url = cloud_.base_url();
    config_.request_timeout = std::chrono::seconds(5);
  }

  std::string url(std::string_view path) const { return cloud_endpoint_url(config_.api_base_url, path); }

  CloudResult<TelemetryAnswer> post_telemetry() {
    return signed_request_json<TelemetryAnswer>(config_, "POST", kTelemetryPath, Value{{"load", 1}}, credential_);
  }

  FakeCloud cloud_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
};

}  // namespace velk::daemon::cloud::test_support
