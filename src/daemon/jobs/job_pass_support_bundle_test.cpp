// The job pass with a support bundle to collect: the bundle is uploaded instead of a report, with
// none of the device's secrets in it, or queued in the outbox when the upload fails.
#include "daemon/jobs/job_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/jobs/claimed_jobs.h"
#include "daemon/jobs/job_pass_test_support.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/outbox/outbox_file.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using reports::SupportBundleIngestRequest;

using testing::FakeCloudResponse;

using test::JobPassTest;
using test::kStatusRoute;

using test::bootstrap_json;

class SupportBundlePassTest : public JobPassTest {
 protected:
  static constexpr std::string_view kIngestRoute = "POST /api/v1/devices/{}/support-bundles/ingest";
  static constexpr std::string_view kWifi = "Hidden-Garden-WiFi";
  static constexpr std::string_view kClaimToken = "claim-token-7f3a9";
  static constexpr std::string_view kClaimCode = "CLAIM-5521";

  void SetUp() override {
    ready();
    dir_.write("bootstrap-state.json", bootstrap_json(true, kWifi));
    cloud::CloudBridgeState planted = state();
    planted.claim_token = std::string(kClaimToken);
    planted.claim_code = std::string(kClaimCode);
    planted.claim_state = "claimed";
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, planted));
    queue("bundle-1", "collect-support-bundle");
  }

  void expect_no_secrets(const std::string& text) const {
    for (std::string_view secret : {std::string_view(credential_), kClaimToken, kClaimCode, kWifi}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
};

TEST_F(SupportBundlePassTest, UploadsTheBundleInsteadOfAReport) {
  auto outcome = pass();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
  EXPECT_EQ(**outcome, (CloudJobOutcome{"bundle-1", "collect-support-bundle", "succeeded", true, false}));
  EXPECT_EQ(cloud_.request_count(kStatusRoute), 0u);
  const auto uploads = cloud_.requests_on(kIngestRoute);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, "/api/v1/devices/device-1/support-bundles/ingest");
  EXPECT_EQ(uploads[0].signature_valid, true);
  auto body = common::json::parse_record<SupportBundleIngestRequest>(uploads[0].body);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(body->job_id, "bundle-1");
  EXPECT_EQ(body->content_type, "application/json");
  ASSERT_TRUE(body->file_name);
  EXPECT_THAT(*body->file_name, ::testing::MatchesRegex("d-support-bundle-[0-9]+\\.json"));
  auto document = common::json::Value::parse(body->artifact_json);
  EXPECT_TRUE(document.is_object());
  expect_no_secrets(uploads[0].body);
  EXPECT_FALSE(state().last_error);
  // Uploaded: its record went and its id is kept.
  EXPECT_FALSE(*find_claimed_job(records(), "bundle-1"));
  EXPECT_TRUE(report_was_accepted(records(), "bundle-1"));
}

TEST_F(SupportBundlePassTest, AFailedUploadIsQueued) {
  cloud_.script(std::string(kIngestRoute), FakeCloudResponse::json(500, "ingest down"));
  auto outcome = pass();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
  EXPECT_EQ(**outcome, (CloudJobOutcome{"bundle-1", "collect-support-bundle", "succeeded", false, true}));
  EXPECT_EQ(cloud_.request_count(kStatusRoute), 0u);
  auto outbox = outbox::load_cloud_outbox(inputs_.cloud().outbox_path);
  ASSERT_TRUE(outbox);
  ASSERT_EQ(outbox->entries.size(), 1u);
  const auto& entry = std::get<outbox::outbox_entry::SupportBundle>(outbox->entries[0]);
  EXPECT_EQ(entry.device_id, "device-1");
  EXPECT_EQ(entry.request.job_id, "bundle-1");
  EXPECT_EQ(entry.request.content_type, "application/json");
  EXPECT_EQ(entry.request.artifact_json,
            common::json::parse_record<SupportBundleIngestRequest>(cloud_.requests_on(kIngestRoute).at(0).body)
                ->artifact_json);
  EXPECT_EQ(state().last_error, "Collect bundle queued for retry on D: cloud request to " + cloud_.base_url() +
                                    "/api/v1/devices/device-1/support-bundles/ingest returned HTTP 500: ingest down");
  expect_no_secrets(testing::read_file(inputs_.cloud().outbox_path));
  // The outbox delivers it: its record says so until the upload leaves the outbox.
  auto record = *find_claimed_job(records(), "bundle-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stage, ClaimedJobStage::Queued);
  EXPECT_FALSE(report_was_accepted(records(), "bundle-1"));
}

}  // namespace
}  // namespace velk::daemon::jobs
