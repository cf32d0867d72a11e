// The claimed-job records: their life from claim to accepted report, a file that does not read,
// the jobs left over by a run that stopped, and settling the reports that left the outbox.
#include "daemon/jobs/claimed_jobs.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/outbox/outbox.h"
#include "testing/log_capture.h"
#include "testing/scoped_mount.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

namespace fs = std::filesystem;

reports::CloudRemoteJob job(std::string id, std::string kind, std::string payload) {
  auto parsed = common::json::parse_record<reports::CloudRemoteJob>(test::job_json(id, kind, payload));
  EXPECT_TRUE(parsed) << parsed.error().text;
  return *parsed;
}

// The health record's warnings for the state files at fault now.
std::vector<std::string> fault_warnings() {
  std::vector<std::string> warnings;
  for (const auto& fault : foundation::state_write_faults()) warnings.push_back(foundation::state_write_fault_warning(fault));
  return warnings;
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
  ASSERT_TRUE(record_report_accepted(path(), "j-app"));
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

// A path that is not a regular file is moved aside as a corrupt file is, and a fresh file used.
TEST_F(ClaimedJobsTest, APathThatIsNotARegularFileIsMovedAside) {
  fs::create_directories(path() / "inside");
  testing::LogCapture logs;
  ASSERT_TRUE(record_claimed_job(path(), job("j-1", "restart-ble", "")));
  EXPECT_TRUE(fs::is_regular_file(path()));
  EXPECT_TRUE(fs::is_directory(dir_ / "runtime/cloud-claimed-jobs.json.corrupt/inside"));
  EXPECT_EQ(load().jobs.size(), 1u);
  EXPECT_EQ(logs.count("cloud-claimed-jobs.json is unreadable; moved it aside"), 1u) << logs.text();
}

// Keys this build does not know are kept through every change; a file of a version it does not
// know is not read as records, never written, and named once in a WARN line.
TEST_F(ClaimedJobsTest, WhatThisBuildDoesNotKnowIsKept) {
  dir_.write("runtime/cloud-claimed-jobs.json",
             R"({"version": 1, "jobs": [{"job": )" + test::job_json("j-1", "restart-ble") +
                 R"(, "stage": "running", "claimed_at_unix": 1, "attempt": 3}], "later": {"a": [1]}})");
  ASSERT_TRUE(record_claimed_job(path(), job("j-2", "restart-ble", "")));
  ASSERT_TRUE(record_job_report(path(), "j-1", {"succeeded", 100, "s", std::nullopt}));
  auto written = nlohmann::json::parse(testing::read_file(path()));
  EXPECT_EQ(written["later"], nlohmann::json::parse(R"({"a": [1]})")) << written.dump();
  EXPECT_EQ(written["jobs"][0]["attempt"], 3) << written.dump();
  EXPECT_EQ(written["jobs"][0]["stage"], "done");

  const std::string later = R"({"version": 2, "jobs": "elsewhere"})";
  testing::TempDir other{"velk-claimed-jobs-v2"};
  other.write("cloud-claimed-jobs.json", later);
  const fs::path v2 = other / "cloud-claimed-jobs.json";
  testing::LogCapture logs;
  auto loaded = load_claimed_jobs(v2);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->jobs.empty());
  EXPECT_FALSE(record_claimed_job(v2, job("j-3", "restart-ble", "")));
  EXPECT_TRUE(*find_claimed_job(v2, "j-3")) << "it holds for this process";
  EXPECT_FALSE(record_report_accepted(v2, "j-3"));
  EXPECT_TRUE(report_was_accepted(v2, "j-3"));
  EXPECT_EQ(testing::read_file(v2), later);
  EXPECT_EQ(logs.count("is of version 2, which this build does not know; kept as it is"), 1u) << logs.text();
  EXPECT_EQ(logs.count(v2.string()), 1u);
  EXPECT_THAT(fault_warnings(), ::testing::Contains(::testing::HasSubstr(
                                    v2.string() + " cannot be written: is of version 2, which this build does not know")));

  // This build's file put back (a downgrade finished by hand) is read and written again.
  other.write("cloud-claimed-jobs.json", R"({"version": 1, "jobs": [], "accepted": ["j-0"]})");
  EXPECT_TRUE(report_was_accepted(v2, "j-0"));
  ASSERT_TRUE(record_claimed_job(v2, job("j-4", "restart-ble", "")));
  const auto back = nlohmann::json::parse(testing::read_file(v2));
  EXPECT_EQ(back["accepted"], nlohmann::json::parse(R"(["j-0"])")) << back.dump();
  EXPECT_EQ(back["jobs"][0]["job"]["id"], "j-4") << back.dump();
  EXPECT_EQ(logs.count("cloud-claimed-jobs.json is no longer kept as it is: it was replaced"), 1u) << logs.text();
  EXPECT_THAT(fault_warnings(), ::testing::Not(::testing::Contains(::testing::HasSubstr(v2.string()))));
}

// On a full disk every change holds in memory; the fault is said once, the file is tried again
// only after a back-off, and once there is room it takes every change made meanwhile.
TEST_F(ClaimedJobsTest, AFileThatCannotBeWrittenIsTriedAgainAfterABackOff) {
  auto full = testing::ScopedMount::tmpfs(dir_ / "runtime", 1);
  if (!full.mounted()) GTEST_SKIP() << "cannot mount here: " << full.failure();
  ASSERT_TRUE(record_claimed_job(path(), job("j-1", "restart-ble", "")));
  {
    std::ofstream filler(dir_ / "runtime/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  foundation::ManualClock clock(std::chrono::system_clock::now());
  foundation::ScopedClock scoped(clock);
  testing::LogCapture logs;
  const std::string before = testing::read_file(path());
  EXPECT_FALSE(record_claimed_job(path(), job("j-2", "restart-ble", "")));
  EXPECT_FALSE(record_report_accepted(path(), "j-1"));
  EXPECT_FALSE(record_job_report(path(), "j-2", {"succeeded", 100, "s", std::nullopt}));
  EXPECT_EQ(logs.count("cannot write state file"), 1u) << logs.text();
  EXPECT_THAT(fault_warnings(), ::testing::Contains("state file " + path().string() + " cannot be written: the disk is full; its latest "
                                                                      "content is held in memory"));
  EXPECT_EQ(testing::read_file(path()), before);
  EXPECT_TRUE(report_was_accepted(path(), "j-1"));
  auto j2 = *find_claimed_job(path(), "j-2");
  ASSERT_TRUE(j2);
  EXPECT_EQ(j2->stage, ClaimedJobStage::Done);

  clock.advance(std::chrono::seconds(1));
  retry_claimed_jobs_write(path());  // fails again: said already
  EXPECT_EQ(logs.count("cannot write state file"), 1u) << logs.text();
  fs::remove(dir_ / "runtime/filler");
  retry_claimed_jobs_write(path());  // within the doubled back-off: not tried
  EXPECT_EQ(testing::read_file(path()), before);
  clock.advance(std::chrono::seconds(2));
  retry_claimed_jobs_write(path());
  EXPECT_EQ(logs.count("state file written again"), 1u) << logs.text();
  auto written = nlohmann::json::parse(testing::read_file(path()));
  EXPECT_EQ(written["accepted"], nlohmann::json::array({"j-1"}));
  ASSERT_EQ(written["jobs"].size(), 1u);
  EXPECT_EQ(written["jobs"][0]["stage"], "done");
  EXPECT_EQ(logs.count("cannot write state file"), 1u);
  EXPECT_THAT(fault_warnings(), ::testing::Not(::testing::Contains(::testing::HasSubstr(path().string()))));
}

TEST_F(ClaimedJobsTest, LeftOverJobsAreThoseNoPassRunsAndWhoseReportDoesNotWait) {
  for (const char* id : {"j-run", "j-done", "j-queued", "j-mine", "j-mine-done"}) {
    ASSERT_TRUE(record_claimed_job(path(), job(id, "restart-ble", "")));
  }
  ASSERT_TRUE(record_job_report(path(), "j-done", {"failed", 100, "s", std::nullopt}));
  ASSERT_TRUE(record_job_queued(path(), "j-queued"));
  // Claimed by this process, their passes over: one without a report is never left over for it;
  // one whose report reached neither the cloud nor the outbox is sent again.
  LiveJob::mark(path(), "j-mine").reset();
  LiveJob::mark(path(), "j-mine-done").reset();
  ASSERT_TRUE(record_job_report(path(), "j-mine-done", {"succeeded", 100, "s", std::nullopt}));
  auto live = LiveJob::mark(path(), "j-run");
  ASSERT_TRUE(live);
  EXPECT_FALSE(LiveJob::mark(path(), "j-run")) << "run twice at once";

  std::vector<std::string> taken;
  std::vector<LiveJob> held;
  while (true) {
    auto next = take_left_over_job(path());
    ASSERT_TRUE(next);
    if (!*next) break;
    taken.push_back((*next)->first.job.id);
    held.push_back(std::move((*next)->second));
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"j-done", "j-mine-done"}))
      << "j-run runs, j-queued waits in the outbox, j-mine is this process's";
  live.reset();
  // j-run was claimed by this process too, so it is not left over once its pass ends.
  auto after = take_left_over_job(path());
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  // One whose report the cloud accepted is remembered as such, its record gone.
  ASSERT_TRUE(record_report_accepted(path(), "j-run"));
  EXPECT_TRUE(report_was_accepted(path(), "j-run"));
  EXPECT_FALSE(*find_claimed_job(path(), "j-run"));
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
  EXPECT_EQ(load().accepted, std::vector<std::string>{"j-delivered"}) << "handed out again, it is not run again";

}

}  // namespace
}  // namespace velk::daemon::jobs
