// One cloud sync cycle, run blocking against the fake cloud: a refused report waits in the outbox,
// what is due there is replayed before the live post, and an outbox the disk will not give costs
// the cycle none of its other steps.
#include "daemon/sync/sync_cycle.h"

#include <filesystem>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/outbox/outbox.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/sync/sync_cycle_test_support.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync {
namespace {

using namespace test_support;

TEST_F(SyncCycleTest, RefusedTelemetryWaitsInTheOutboxUntilALivePostSucceeds) {
  become_claimed();
  const std::uint64_t refused_at = now();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, R"({"error":"maintenance"})"));
  CloudSyncOutcome refused = run_outcome();
  EXPECT_EQ(refused.latest_health, "healthy");  // the report's own word
  EXPECT_EQ(refused.queued_job_count, 0u);
  EXPECT_EQ(refused.pending_outbox_entries, 1u);
  EXPECT_TRUE(refused.used_device_credential);

  outbox::CloudOutbox queued = outbox();
  ASSERT_EQ(queued.entries.size(), 1u);
  const auto& entry = std::get<outbox::outbox_entry::Telemetry>(queued.entries[0]);
  EXPECT_EQ(entry.device_id, "device-1");
  EXPECT_EQ(entry.queued_at_unix, refused_at);
  const auto& retry = queued.retry.at("telemetry:device-1");
  EXPECT_EQ(retry.attempts, 1u);
  EXPECT_EQ(retry.next_attempt_unix, refused_at + 30);
  CloudBridgeState state = bridge_state();
  EXPECT_EQ(state.last_error, "cloud request to " + cloud_.base_url() +
                                  "/api/v1/devices/device-1/telemetry returned HTTP 503: {\"error\":\"maintenance\"}");
  EXPECT_EQ(state.last_telemetry_attempt_unix, refused_at);

  // Within the 30 s the queued report is not replayed; the live post clears it.
  clock_.set_unix_seconds(static_cast<long long>(refused_at + 10));
  cloud_.clear_requests();
  CloudSyncOutcome accepted = run_outcome();
  EXPECT_EQ(accepted.pending_outbox_entries, 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_TRUE(outbox().entries.empty());
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, SecondRefusalReplacesTheQueuedReport) {
  become_claimed();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, "{}"));
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  const std::uint64_t second_at = now() + 5;
  clock_.set_unix_seconds(static_cast<long long>(second_at));
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, "{}"));
  cloud_.clear_requests();
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);  // not yet due: no replay

  outbox::CloudOutbox queued = outbox();
  ASSERT_EQ(queued.entries.size(), 1u);
  EXPECT_EQ(std::get<outbox::outbox_entry::Telemetry>(queued.entries[0]).queued_at_unix, second_at);
  EXPECT_GT(queued.retry.at("telemetry:device-1").next_attempt_unix, second_at + 30);
}

TEST_F(SyncCycleTest, AcceptedPostCountsTheEntriesThatStillWait) {
  become_claimed();
  CloudBridgeState troubled = bridge_state();
  troubled.last_error = "earlier trouble";
  ASSERT_TRUE(cloud::save_cloud_bridge_state_changes(inputs().cloud.bridge_state_path, bridge_state(), troubled));
  // Queued now, so not due during this cycle.
  outbox::CloudOutboxEntry job = outbox::outbox_entry::JobStatus{
      .queued_at_unix = now(), .device_id = "device-1", .job_id = "job-8",
      .request = {.state = "failed", .progress_percent = 0, .summary = "no"}};
  ASSERT_TRUE(outbox::queue_cloud_outbox_entry(inputs().cloud.outbox_path, job, 96).has_value());

  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.pending_outbox_entries, 1u);
  EXPECT_TRUE(outcome.used_device_credential);
  EXPECT_EQ(cloud_.request_count("POST /api/v1/devices/{}/jobs/{}/device-status"), 0u);
  // A replay that finds nothing due counts as a clean pass; the post leaves that as it is.
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

// An outbox the disk will not give costs the sync none of its other steps: the live post runs,
// the outcome comes back (the jobs and turns are woken on it), and the fault is said once.
TEST_F(SyncCycleTest, UnreadableOutboxWithACredential) {
  become_claimed();
  // A link to itself cannot be opened (a folder there would be moved aside as no outbox).
  dir_.mkdir("runtime");
  std::filesystem::create_symlink("cloud-outbox.json", dir_ / "runtime/cloud-outbox.json");
  const std::uint64_t attempt_at = now();
  testing::LogCapture logs;
  constexpr std::string_view kOutboxWarning = "Cloud outbox cannot be read or written during cloud bridge sync";
  auto result = run();
  // The replay failed and was recorded; the live post still ran; clearing then failed.
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->pending_outbox_entries, 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  const CloudBridgeState state = bridge_state();
  ASSERT_TRUE(state.last_error.has_value());
  EXPECT_THAT(*state.last_error, HasSubstr("Too many levels of symbolic links"));
  EXPECT_EQ(state.last_telemetry_attempt_unix, attempt_at);

  // Refused post: queueing fails on the same file; the cycle still ends with its outcome.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, "{}"));
  result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 2u);
  EXPECT_THAT(bridge_state().last_error.value_or(""), HasSubstr("503"));
  EXPECT_EQ(logs.count(kOutboxWarning), 1u) << logs.text();

  std::filesystem::remove(dir_ / "runtime/cloud-outbox.json");
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(logs.contains("Cloud outbox is read and written again"));
}

TEST_F(SyncCycleTest, UnreadableOutboxWithoutACredentialSavesFirst) {
  CloudBridgeState state;
  state.device_id = "device-9";
  state.last_error = "old trouble";
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state).has_value());
  std::filesystem::create_symlink("cloud-outbox.json", dir_ / "runtime/cloud-outbox.json");

  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->pending_outbox_entries, 0u);
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
}

TEST_F(SyncCycleTest, DueQueuedReportIsReplayedBeforeTheLivePost) {
  become_claimed();
  const std::uint64_t refused_at = now();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(500, "{}"));
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  const std::string queued_body = cloud_.requests_on(kTelemetryRoute).back().body;

  dir_.write("root/proc/uptime", "120.0 1.0\n");  // the live report differs from the queued one
  clock_.set_unix_seconds(static_cast<long long>(refused_at + 31));
  cloud_.clear_requests();
  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.pending_outbox_entries, 0u);
  const auto posts = cloud_.requests_on(kTelemetryRoute);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, queued_body);
  EXPECT_NE(posts[1].body, queued_body);
  EXPECT_THAT(posts[1].body, HasSubstr(R"("uptime":"2m")"));
  EXPECT_TRUE(outbox().entries.empty());
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, FailedReplayIsKeptAsLastErrorWhileOtherEntriesRemain) {
  become_claimed();
  outbox::CloudOutboxEntry job = outbox::outbox_entry::JobStatus{
      .queued_at_unix = now(), .device_id = "device-1", .job_id = "job-7",
      .request = {.state = "succeeded", .progress_percent = 100, .summary = "done"}};
  ASSERT_TRUE(outbox::queue_cloud_outbox_entry(inputs().cloud.outbox_path, job, 96).has_value());
  clock_.advance(std::chrono::seconds(31));
  cloud_.script("POST /api/v1/devices/{}/jobs/{}/device-status", FakeCloudResponse::json(500, "{}"));

  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.latest_health, "healthy");
  EXPECT_EQ(outcome.pending_outbox_entries, 1u);
  const auto last_error = bridge_state().last_error;
  ASSERT_TRUE(last_error.has_value());
  EXPECT_THAT(*last_error, HasSubstr("cloud outbox replay failed; retrying in 60s: "));
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
}

TEST_F(SyncCycleTest, FailedReplayOfOwnTelemetryIsClearedByTheLivePost) {
  become_claimed();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(500, "{}"));
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  clock_.advance(std::chrono::seconds(31));
  // The replay is refused again, the live post goes through.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(500, "{}"));
  cloud_.clear_requests();
  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 2u);
  EXPECT_EQ(outcome.pending_outbox_entries, 0u);
  EXPECT_EQ(outcome.latest_health, "healthy");
  EXPECT_TRUE(outbox().entries.empty());
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

}  // namespace
}  // namespace velk::daemon::sync
