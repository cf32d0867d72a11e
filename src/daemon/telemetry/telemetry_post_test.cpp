#include "daemon/telemetry/telemetry_post.h"

#include <gtest/gtest.h>

#include "daemon/cloud/cloud_url.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"

namespace velk::daemon::telemetry {
namespace {

using testing::FakeCloud;
using testing::FakeCloudResponse;

constexpr std::string_view kRoute = "POST /api/v1/devices/{}/telemetry";

class TelemetryPostTest : public ::testing::Test {
 protected:
  TelemetryPostTest() {
    credential_ = cloud_.issue_credential();
    config_.api_base_url = cloud_.base_url();
    config_.request_timeout = std::chrono::seconds(5);
    report_.cpu_percent = 7;
    report_.health = "warning";
    report_.local_address = "10.0.0.2";
    report_.network_addresses = std::vector<health::DeviceNetworkAddress>{{"eth0", "ethernet", "10.0.0.2"}};
  }

  std::string url() const { return config_.api_base_url + "/api/v1/devices/dev-1/telemetry"; }
  cloud::CloudResult<DeviceTelemetryIngestResponse> post() {
    return post_telemetry(config_, "dev-1", report_, credential_);
  }

  FakeCloud cloud_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
  DeviceTelemetryIngestRequest report_;
};

TEST_F(TelemetryPostTest, SendsTheCompactReportSignedAndReadsTheAnswer) {
  auto answer = post();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (DeviceTelemetryIngestResponse{"dev-1", "2024-01-01T00:00:00Z", "healthy", 0, 0}));
  ASSERT_EQ(cloud_.request_count(kRoute), 1u);
  const auto request = cloud_.requests_on(kRoute).front();
  EXPECT_EQ(request.path, "/api/v1/devices/dev-1/telemetry");
  EXPECT_EQ(request.body,
            R"({"cpuPercent":7,"memoryPercent":0,"diskPercent":0,"temperatureCelsius":0,"health":"warning",)"
            R"("gatewayCount":null,"activeAlerts":null,"localAddress":"10.0.0.2","networkAddresses":)"
            R"([{"interfaceName":"eth0","kind":"ethernet","address":"10.0.0.2"}]})");
  // The fake checks the signature over exactly these body bytes.
  EXPECT_EQ(request.signature_valid, std::optional<bool>(true));
}

TEST_F(TelemetryPostTest, TwoPostsOfOneReportSignDifferently) {
  ASSERT_TRUE(post());
  ASSERT_TRUE(post());
  const auto requests = cloud_.requests_on(kRoute);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_NE(requests[0].header("X-Velk-Device-Nonce"), requests[1].header("X-Velk-Device-Nonce"));
  EXPECT_NE(requests[0].header("X-Velk-Device-Signature"), requests[1].header("X-Velk-Device-Signature"));
}

TEST_F(TelemetryPostTest, FailuresCarryTheTextAndStatusTheCallersNeed) {
  struct Case {
    std::string name;
    FakeCloudResponse response;
    std::optional<std::uint16_t> status;
    std::string message;
  };
  const std::string whole =
      R"({"deviceId":"d","acceptedAtIso":"a","latestHealth":"h","queuedJobCount":1,"queuedTurnCount":2})";
  const std::vector<Case> cases = {
      {.name = "204 is an empty body", .response = FakeCloudResponse::empty(204), .status = 204,
       .message = "cloud request to " + url() + " returned HTTP 204 with an empty body; expected JSON"},
      {.name = "401 keeps its status", .response = FakeCloudResponse::json(401, R"({"error":"no"})"), .status = 401,
       .message = "cloud request to " + url() + R"( returned HTTP 401: {"error":"no"})"},
      {.name = "500 body cut to 160", .response = FakeCloudResponse::json(500, std::string(170, 'b')), .status = 500,
       .message = "cloud request to " + url() + " returned HTTP 500: " + std::string(160, 'b') + "..."},
      {.name = "a partial answer", .response = FakeCloudResponse::json(200, whole.substr(0, 40)), .status = 200,
       .message = "failed to decode cloud response from " + url() + " (HTTP 200): strict error: "},
      {.name = "no answer", .response = FakeCloudResponse::dropped(),
       .message = "cloud request to " + url() + " failed: "},
  };
  for (const auto& c : cases) {
    cloud_.script(std::string(kRoute), c.response);
    auto result = post();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << c.name << ": " << result.error().message;
    if (c.name == "a partial answer") {
      EXPECT_NE(result.error().message.find("; lenient error: "), std::string::npos) << result.error().message;
    }
  }
}

TEST_F(TelemetryPostTest, AnAnswerFollowedByMoreTextIsAcceptedWithOneWarning) {
  const std::string whole =
      R"({"deviceId":"d","acceptedAtIso":"a","latestHealth":"h","queuedJobCount":1,"queuedTurnCount":2})";
  cloud_.script(std::string(kRoute), FakeCloudResponse::json(200, whole + R"({"again":true})"));
  testing::LogCapture logs;
  auto answer = post();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->queued_turn_count, 2u);
  EXPECT_EQ(logs.count("cloud response had trailing bytes after JSON; parsed the leading value leniently"), 1u);
}

}  // namespace
}  // namespace velk::daemon::telemetry
