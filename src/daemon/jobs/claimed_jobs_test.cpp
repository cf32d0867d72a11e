// The claimed-job records: their life from claim to accepted report, a file that does not read,
// the jobs left over by a run that stopped, and settling the reports that left the outbox.
#include "daemon/jobs/claimed_jobs.h"

#include <gtest/gtest.h>

#include "daemon/jobs/job_test_support.h"
#include "daemon/outbox/outbox.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;

reports::CloudRemoteJob job(std::string id, std::string kind, std::string payload) {
  auto parsed = common::json::parse_record<reports::CloudRemoteJob>(test::job_json(id, kind, payload));
  EXPECT_TRUE(parsed) << parsed.error().text;
  return *parsed;
}

class ClaimedJobsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"velk-claimed-jobs"};
  foundation::CloudSyncConfig cloud_{.api_base_url = "http://127.0.0.1:1",
                                     .prototype_access_key = "k",
                                     .bridge_state_path = dir_ / "runtime/cloud-bridge-state.json",
                                     .outbox_path = dir_ / "runtime/cloud-outbox.json"};
  fs::path path() const { return claimed_jobs_path(cloud_); }
  ClaimedJobs load() const { return *load_claimed_jobs(path()); }
};

TEST_F(ClaimedJobsTest, AJobIsRecordedBeforeItRunsAndForgottenOnceAccepted) {
  ASSERT_EQ(path(), dir_ / "runtime/cloud-claimed-jobs.json");
  ASSERT_TRUE(record_claimed_job(path(), job("j-app", "delete-application", R"({"applicationId":"a","projectSlug":"x"})")));
  ASSERT_TRUE(record_claimed_job(path(), job("j-key", "sync-provider-config", R"({"apiKey":"sk-secret"})")));
  auto records = load();
  ASSERT_EQ(records.jobs.size(), 2u);
  EXPECT_EQ(records.jobs[0].application_id, "a");
  EXPECT_TRUE(records.jobs[0].job.payload);  // run again from it
  EXPECT_EQ(records.jobs[0].stage, ClaimedJobStage::Running);
  EXPECT_FALSE(records.jobs[1].application_id);
  EXPECT_FALSE(records.jobs[1].job.payload) << "a payload that may hold a key is never written";

  const reports::DeviceJobUpdateRequest report{"succeeded", 100, "done", std::nullopt};
  ASSERT_TRUE(record_job_report(path(), "j-app", report));
  EXPECT_EQ(load().jobs[0].stage, ClaimedJobStage::Done);
  EXPECT_EQ(load().jobs[0].report, report);
  ASSERT_TRUE(record_job_queued(path(), "j-app"));
  EXPECT_EQ(load().jobs[0].stage, ClaimedJobStage::Queued);
  ASSERT_TRUE(forget_claimed_job(path(), "j-app"));
  ASSERT_EQ(load().jobs.size(), 1u);
  EXPECT_EQ(load().jobs[0].job.id, "j-key");
  EXPECT_FALSE(*find_claimed_job(path(), "j-app"));
  EXPECT_TRUE(*find_claimed_job(path(), "j-key"));
}

TEST_F(ClaimedJobsTest, AFileThatDoesNotReadIsMovedAsideWhole) {
  const std::string cases[] = {"{", R"({"version":1,"jobs":[{"stage":"running"}]})", "\xff\xfe", R"({"version":1})"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    dir_.write("runtime/cloud-claimed-jobs.json", text);
    testing::LogCapture logs;
    auto loaded = load_claimed_jobs(path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(loaded->jobs.empty());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(testing::read_file(dir_ / "runtime/cloud-claimed-jobs.json.corrupt"), text);
    EXPECT_NE(logs.text().find("cloud-claimed-jobs.json is unreadable; moved it aside"), std::string::npos)
        << logs.text();
  }
}

TEST_F(ClaimedJobsTest, LeftOverJobsAreThoseNoPassRunsAndWhoseReportDoesNotWait) {
  for (const char* id : {"j-run", "j-done", "j-queued"}) {
    ASSERT_TRUE(record_claimed_job(path(), job(id, "restart-ble", "")));
  }
  ASSERT_TRUE(record_job_report(path(), "j-done", {"failed", 100, "s", std::nullopt}));
  ASSERT_TRUE(record_job_queued(path(), "j-queued"));
  auto live = LiveJob::mark(path(), "j-run");
  ASSERT_TRUE(live);
  EXPECT_FALSE(LiveJob::mark(path(), "j-run")) << "run twice at once";

  auto first = take_left_over_job(path());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first.job.id, "j-done");
  auto second = take_left_over_job(path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "j-done is taken, j-run runs, j-queued waits in the outbox";
  live.reset();
  auto third = take_left_over_job(path());
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->first.job.id, "j-run");

  // One whose report the cloud accepted is not run again when it is handed out again.
  (*third)->second.finished();
  third->reset();
  EXPECT_FALSE(LiveJob::mark(path(), "j-run"));
}

TEST_F(ClaimedJobsTest, ReportsThatLeftTheOutboxSettleTheirJobs) {
  for (const char* id : {"j-delivered", "j-waiting", "j-bundle", "j-running"}) {
    ASSERT_TRUE(record_claimed_job(path(), job(id, "unpublish-application", R"({"applicationId":"a"})")));
  }
  for (const char* id : {"j-delivered", "j-waiting", "j-bundle"}) ASSERT_TRUE(record_job_queued(path(), id));
  ASSERT_TRUE(outbox::queue_cloud_outbox_entry(
      cloud_.outbox_path,
      outbox::outbox_entry::JobStatus{.queued_at_unix = 1, .device_id = "d", .job_id = "j-waiting",
                                      .request = {"succeeded", 100, "s", std::nullopt}},
      96));
  ASSERT_TRUE(outbox::queue_cloud_outbox_entry(
      cloud_.outbox_path,
      outbox::outbox_entry::SupportBundle{.queued_at_unix = 1, .device_id = "d",
                                          .request = {"j-bundle", "f", "application/json", "{}"}},
      96));
  settle_claimed_job_reports(cloud_);
  std::vector<std::string> left;
  for (const auto& r : load().jobs) left.push_back(r.job.id);
  EXPECT_EQ(left, (std::vector<std::string>{"j-waiting", "j-bundle", "j-running"}));

}

}  // namespace
}  // namespace velk::daemon::jobs
