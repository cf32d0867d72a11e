// The job pass in process against the fake cloud: gates, claim, report, outbox and last_error.
#include "daemon/jobs/job_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/clock.h"
#include "daemon/jobs/job_pass_test_support.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/outbox/outbox_replay.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;

using ::testing::HasSubstr;
using testing::FakeCloudResponse;

using test::JobPassTest;
using test::kClaimRoute;
using test::kStatusRoute;

using test::job_json;

TEST_F(JobPassTest, ClosedGatesClaimNothingAndWriteNothing) {
  struct Case {
    std::string name;
    bool bootstrap;
    bool setup_complete;
    bool device_id;
  };
  for (const Case& c :
       std::vector<Case>{{.name = "no bootstrap file", .bootstrap = false, .setup_complete = true, .device_id = true},
                         {.name = "setup not complete", .bootstrap = true, .setup_complete = false, .device_id = true},
                         {.name = "no device id", .bootstrap = true, .setup_complete = true, .device_id = false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "runtime");
    ready(c.setup_complete, c.device_id);
    if (!c.bootstrap) std::filesystem::remove(inputs_.config.state_path);
    const std::string before = testing::read_file(inputs_.cloud().bridge_state_path);
    queue("j-1", "restart-ble");
    auto outcome = pass();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(cloud_.request_count(kClaimRoute), 0u);
    EXPECT_EQ(testing::read_file(inputs_.cloud().bridge_state_path), before);
    EXPECT_FALSE(std::filesystem::exists(inputs_.cloud().outbox_path));
    cloud_.clear_requests();
  }
}

TEST_F(JobPassTest, NoQueuedJobWritesNothing) {
  ready();
  cloud::CloudBridgeState with_error = state();
  with_error.last_error = "earlier";
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, with_error));
  const std::string before = testing::read_file(inputs_.cloud().bridge_state_path);
  testing::LogCapture logs;
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(*outcome);
  const auto claims = cloud_.requests_on(kClaimRoute);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, "{}");
  EXPECT_EQ(claims[0].signature_valid, true);
  EXPECT_EQ(testing::read_file(inputs_.cloud().bridge_state_path), before);
  EXPECT_FALSE(std::filesystem::exists(inputs_.cloud().outbox_path));
  EXPECT_EQ(logs.count("remote job"), 0u);
}

TEST_F(JobPassTest, ClaimRejectedAfterRotationIsRetriedWithTheSharedCredential) {
  ready();
  const std::string rotated = cloud_.issue_credential();
  bool first = true;
  cloud_.answer_when(std::string(kClaimRoute), [&](const testing::FakeCloudRequest&) -> std::optional<FakeCloudResponse> {
    if (!first) return std::nullopt;
    first = false;
    // Another task renewed the credential in the shared file while this pass held the old one.
    cloud::CloudBridgeState shared = state();
    shared.device_credential = rotated;
    EXPECT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, shared));
    return FakeCloudResponse::json(401, R"({"error":"credential rotated"})");
  });
  queue("j-1", "restart-ble");
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->state, "succeeded");
  const auto claims = cloud_.requests_on(kClaimRoute);
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[1].header("X-Velk-Device-Credential"), rotated);
  EXPECT_EQ(cloud_.request_count(kStatusRoute), 1u);
}

TEST_F(JobPassTest, ClaimFailuresEndThePassWithoutAReport) {
  ready();
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, R"({"id":"j-1"})"));
  auto undecodable = pass();
  ASSERT_FALSE(undecodable);
  EXPECT_THAT(undecodable.error().to_string(), HasSubstr("failed to decode cloud response from"));
  EXPECT_THAT(undecodable.error().to_string(), HasSubstr("missing field `deviceId`"));
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, R"("j-1")"));
  auto not_an_object = pass();
  ASSERT_FALSE(not_an_object);
  EXPECT_THAT(not_an_object.error().to_string(), HasSubstr("struct CloudRemoteJob"));
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(500, "down"));
  EXPECT_FALSE(pass());
  EXPECT_EQ(cloud_.request_count(kStatusRoute), 0u);
  EXPECT_FALSE(state().last_error);
}

TEST_F(JobPassTest, AClaimWithTrailingTextRunsTheJob) {
  ready();
  testing::LogCapture logs;
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, job_json("j-1", "restart-ble") + " trailing"));
  auto outcome = pass();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->state, "succeeded");
  EXPECT_TRUE(logs.contains("cloud response had trailing bytes after JSON; parsed the leading value leniently"));
}

// A failure text that looks like it holds a secret is reported and kept as "<redacted>"; the
// next delivered success clears it.
TEST_F(JobPassTest, RedactedFailureStaysUntilTheNextDeliveredSuccess) {
  ready();
  handlers_.execute_kanban_task = [](const auto&, const auto&, const auto&,
                                     const auto&) -> foundation::Result<CloudJobCompletion> {
    return foundation::fail_message("session token expired");
  };
  testing::LogCapture logs;
  queue("j-1", "execute-kanban-task");
  auto failed = pass();
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ(**failed, (CloudJobOutcome{"j-1", "execute-kanban-task", "failed", false, false}));
  EXPECT_EQ(cloud_.requests_on(kStatusRoute).at(0).body,
            R"({"state":"failed","progressPercent":100,"summary":"<redacted>"})");
  EXPECT_EQ(state().last_error, "<redacted>");
  EXPECT_TRUE(logs.contains("execute_cloud_job_locally failed action_kind=execute-kanban-task job_id=j-1"));

  queue("j-2", "restart-ble");
  auto succeeded = pass();
  ASSERT_TRUE(succeeded && *succeeded);
  EXPECT_EQ((*succeeded)->state, "succeeded");
  EXPECT_FALSE(state().last_error);
  EXPECT_EQ(state().device_credential, credential_);
}

// Each undelivered report goes to the outbox whole and is replayed once its retry time has come.
TEST_F(JobPassTest, UndeliveredReportsAreQueuedAndReplayed) {
  struct Case {
    std::string name;
    FakeCloudResponse answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {"500", FakeCloudResponse::json(500, "cloud down"),
       "returned HTTP 500: cloud down"},
      {"204", FakeCloudResponse::empty(204), "returned HTTP 204 with an empty body; expected JSON"},
      {"200 empty", FakeCloudResponse::json(200, ""), "returned HTTP 200 with an empty body; expected JSON"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() / "runtime");
    ready();
    cloud_.clear_requests();
    queue("j-7", "restart-ble");
    cloud_.script(std::string(kStatusRoute), c.answer);
    auto outcome = pass();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
    EXPECT_EQ(**outcome, (CloudJobOutcome{"j-7", "restart-ble", "succeeded", false, true}));

    const auto sent = cloud_.requests_on(kStatusRoute);
    ASSERT_EQ(sent.size(), 1u);
    auto outbox = outbox::load_cloud_outbox(inputs_.cloud().outbox_path);
    ASSERT_TRUE(outbox);
    ASSERT_EQ(outbox->entries.size(), 1u);
    const auto& entry = std::get<outbox::outbox_entry::JobStatus>(outbox->entries[0]);
    EXPECT_EQ(entry.device_id, "device-1");
    EXPECT_EQ(entry.job_id, "j-7");
    EXPECT_EQ(common::json::to_compact(entry.request), sent[0].body);
    EXPECT_TRUE(outbox->retry.contains("job-status:device-1:j-7"));
    EXPECT_EQ(state().last_error, "Restart BLE onboarding queued for retry on D: cloud request to " +
                                      status_url("j-7") + " " + c.error);

    foundation::ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
    foundation::ScopedClock scoped(clock);
    cloud::CloudBridgeState replay_state = state();
    auto flushed = outbox::flush_cloud_outbox(inputs_.cloud(), replay_state);
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    const auto delivered = cloud_.requests_on(kStatusRoute);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].body, sent[0].body);
    EXPECT_TRUE(outbox::load_cloud_outbox(inputs_.cloud().outbox_path)->entries.empty());
  }
}

TEST_F(JobPassTest, AFailedOutboxWriteEndsThePassUnsaved) {
  ready();
  // An outbox that cannot be read (a link to itself): the report cannot be queued. A folder or a
  // corrupt file there is moved aside, and a refused write is held, so neither fails the queue.
  const auto outbox = inputs_.cloud().outbox_path;
  std::filesystem::create_directories(outbox.parent_path());
  std::filesystem::create_symlink(outbox.filename(), outbox);
  queue("j-1", "restart-ble");
  cloud_.script(std::string(kStatusRoute), FakeCloudResponse::json(500, "down"));
  EXPECT_FALSE(pass());
  EXPECT_FALSE(state().last_error);
}

// A long failure is cut to 200 characters before the redaction check.
TEST_F(JobPassTest, LongFailureSummariesAreCut) {
  ready();
  queue("j-1", "compile-application");
  auto outcome = pass();
  ASSERT_TRUE(outcome && *outcome);
  const std::string full =
      "Build app failed on D: compile-application is no longer supported; the LLM app build pipeline was removed "
      "in apps-access-infrastructure v1. Create a placeholder instead via materialize-application-placeholder.";
  const std::string expected = full.substr(0, 200) + "...";
  EXPECT_EQ(cloud_.requests_on(kStatusRoute).at(0).body,
            R"({"state":"failed","progressPercent":100,"summary":")" + expected + R"("})");
  EXPECT_EQ(state().last_error, expected);
}

}  // namespace
}  // namespace velk::daemon::jobs
