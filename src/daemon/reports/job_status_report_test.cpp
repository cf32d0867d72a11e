#include "daemon/reports/job_status_report.h"

#include <gtest/gtest.h>

#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::reports {
namespace {

using testing::FakeCloud;
using testing::FakeCloudResponse;

constexpr std::string_view kRoute = "POST /api/v1/devices/{}/jobs/{}/device-status";

class JobStatusReportTest : public ::testing::Test {
 protected:
  JobStatusReportTest() {
    credential_ = cloud_.issue_credential();
    config_.api_base_url = cloud_.base_url();
    config_.bridge_state_path = dir_ / "cloud-bridge-state.json";
    config_.outbox_path = dir_ / "cloud-outbox.json";
    config_.request_timeout = std::chrono::seconds(5);
    state_.device_id = "dev-1";
    state_.device_credential = credential_;
  }

  foundation::Status report(std::optional<std::string> session = std::nullopt) {
    return post_job_terminal_state(config_, state_, "dev-1", "job-9", "failed", 100, "Restart failed", session);
  }

  testing::TempDir dir_;
  FakeCloud cloud_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
  cloud::CloudBridgeState state_;
};

TEST_F(JobStatusReportTest, PostsTheCompactReportSigned) {
  testing::LogCapture logs;
  ASSERT_TRUE(report());
  ASSERT_TRUE(report("sess-4"));
  const auto requests = cloud_.requests_on(kRoute);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/devices/dev-1/jobs/job-9/device-status");
  EXPECT_EQ(requests[0].body, R"({"state":"failed","progressPercent":100,"summary":"Restart failed"})");
  EXPECT_EQ(requests[1].body,
            R"({"state":"failed","progressPercent":100,"summary":"Restart failed","ondrelSessionId":"sess-4"})");
  EXPECT_EQ(requests[0].signature_valid, std::optional<bool>(true));
  EXPECT_FALSE(std::filesystem::exists(config_.bridge_state_path));  // nothing to save on success
  testing::assert_no_secrets(logs.text(), {{"credential", credential_}});
}

TEST_F(JobStatusReportTest, FailuresCarryTheRequestText) {
  const std::string url = cloud_.base_url() + "/api/v1/devices/dev-1/jobs/job-9/device-status";
  struct Case {
    FakeCloudResponse answer;
    std::string error;
  };
  const std::vector<Case> table{
      {FakeCloudResponse::json(500, R"({"error":"boom"})"),
       "cloud request to " + url + R"( returned HTTP 500: {"error":"boom"})"},
      {FakeCloudResponse::empty(204), "cloud request to " + url + " returned HTTP 204 with an empty body; expected JSON"},
      {FakeCloudResponse::json(200, R"({"id":"job-9"})"), "failed to decode cloud response from " + url + " (HTTP 200)"},
  };
  for (const auto& c : table) {
    cloud_.script(std::string(kRoute), c.answer);
    const auto result = report();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string().substr(0, c.error.size()), c.error);
  }
}

TEST_F(JobStatusReportTest, AnswerWithTrailingTextCountsAsDelivered) {
  cloud_.script(std::string(kRoute),
                FakeCloudResponse::json(200, R"({"id":"job-9","deviceId":"dev-1","actionKind":"k","state":"failed",)"
                                             R"("progressPercent":100,"createdAtIso":"a","updatedAtIso":"b",)"
                                             R"("summary":"s"} trailing)"));
  EXPECT_TRUE(report());
}

}  // namespace
}  // namespace velk::daemon::reports
