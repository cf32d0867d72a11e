// The job pass and the records of claimed jobs: what a daemon that stopped left claimed is finished
// first, a report is recorded before its post, a job the cloud accepted is never run again, a job
// that cannot be recorded runs only where it may, and a factory reset a stop cut off is told by
// what it did.
#include "daemon/jobs/job_pass.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/clock.h"
#include "daemon/jobs/claimed_jobs.h"
#include "daemon/jobs/job_dispatcher.h"
#include "daemon/jobs/job_pass_test_support.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/outbox/outbox_replay.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using testing::FakeCloudResponse;

using test::JobPassTest;
using test::kClaimRoute;
using test::kStatusRoute;

using test::job_json;

// What a daemon that stopped left claimed is finished before anything new is claimed, and each
// such job reported once: a report already made is sent as it was, a job safe to run twice runs
// again, a restart or a reboot that happened reports what it asked for, and any other job says
// that the daemon stopped while it ran.
TEST_F(JobPassTest, JobsLeftByADaemonThatStoppedAreFinishedBeforeAnyClaim) {
  struct Case {
    std::string kind;
    std::optional<std::string> boot_id;  // of the record; none: this boot's
    std::optional<reports::DeviceJobUpdateRequest> report;
    std::string state, summary;
  };
  const std::string stopped = ": the daemon stopped while the job ran; what it had done by then stays as it was";
  const std::vector<Case> cases{
      {"restart-ble", std::nullopt, std::nullopt, "failed", "Restart BLE onboarding failed on D" + stopped},
      {"restart-ble", std::nullopt, reports::DeviceJobUpdateRequest{"succeeded", 100, "BLE restarted.", std::nullopt},
       "succeeded", "BLE restarted."},
      {"apply-updates", std::nullopt, std::nullopt, "failed", "Apply updates failed on D" + stopped},
      {"restart-daemon", std::nullopt, std::nullopt, "succeeded", "Runtime daemon restart scheduled on D."},
      {"reboot-device", "an-earlier-boot", std::nullopt, "succeeded", "Device reboot scheduled on D."},
      {"reboot-device", std::nullopt, std::nullopt, "failed", "Reboot device failed on D" + stopped},
      {"revoke-ssh-access", std::nullopt, std::nullopt, "succeeded", "Managed SSH key removed from velk on D."},
  };
  ready();
  std::size_t removals = 0;
  handlers_.remove_managed_ssh_key = [&removals]() -> foundation::Status {
    ++removals;
    return {};
  };
  const auto records = claimed_jobs_path(inputs_.cloud());
  cloud_.set_default(std::string(kStatusRoute), FakeCloudResponse::json(200, job_json("x", "x")));
  // The job loop is told of each before it is finished: a whole-device one is never set aside.
  std::vector<std::string> told;
  inputs_.on_claimed = [&told](const reports::CloudRemoteJob& job) { told.push_back(job.id + " " + job.action_kind); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + " #" + std::to_string(i));
    const std::string id = "left-" + std::to_string(i);
    auto job = common::json::parse_record<reports::CloudRemoteJob>(job_json(id, c.kind, "{}"));
    ASSERT_TRUE(job);
    ASSERT_TRUE(record_claimed_job(records, *job));
    if (c.report) {
      ASSERT_TRUE(record_job_report(records, id, *c.report));
    }
    if (c.boot_id) {
      auto file = *load_claimed_jobs(records);
      file.jobs.back().boot_id = c.boot_id;
      ASSERT_TRUE(foundation::atomic_write_json(records, file));
    }
    cloud_.clear_requests();
    queue(id, c.kind);  // the cloud hands it out again
    auto outcome = pass();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
    EXPECT_EQ((*outcome)->job_id, id);
    EXPECT_EQ(cloud_.request_count(kClaimRoute), 0u);
    const auto sent = cloud_.requests_on(kStatusRoute);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body.value("state", ""), c.state);
    EXPECT_EQ(body.value("summary", ""), c.summary);
    EXPECT_FALSE(*find_claimed_job(records, id));
    EXPECT_EQ(told, std::vector<std::string>{id + " " + c.kind});
    told.clear();

    // Handed out again after it was reported, it is not run again.
    auto again = pass();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_FALSE(*again);
    EXPECT_EQ(cloud_.request_count(kStatusRoute), 1u);
  }
  EXPECT_EQ(removals, 1u) << "the key's removal, safe to run twice, ran again once";
}

// The report is in the records file before it is posted: a stop during the post sends it again at
// the next start rather than reporting the job as cut off.
TEST_F(JobPassTest, TheReportIsRecordedBeforeItsPost) {
  ready();
  std::optional<nlohmann::json> seen;
  cloud_.answer_when(std::string(kStatusRoute), [&](const testing::FakeCloudRequest&) -> std::optional<FakeCloudResponse> {
    seen = records_on_disk();
    return std::nullopt;
  });
  cloud_.set_default(std::string(kStatusRoute), FakeCloudResponse::json(200, job_json("j-1", "restart-ble")));
  queue("j-1", "restart-ble");
  auto outcome = pass();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
  ASSERT_TRUE(seen);
  ASSERT_EQ((*seen)["jobs"].size(), 1u) << seen->dump();
  const auto& record = (*seen)["jobs"][0];
  EXPECT_EQ(record["stage"], "done");
  EXPECT_EQ(record["report"]["summary"], "BLE onboarding restarted on D.");
  // Accepted: the record went and the id is kept.
  EXPECT_EQ(records_on_disk()["jobs"].size(), 0u);
  EXPECT_EQ(records_on_disk()["accepted"], nlohmann::json::array({"j-1"}));
}

// A report that went to the outbox is delivered by the outbox alone: its record says "queued", and
// neither a later pass nor the cloud handing the job out again runs or reports it a second time,
// before its replay or after; once accepted through the outbox its id is kept like any other.
TEST_F(JobPassTest, AQueuedReportIsDeliveredByTheOutboxAlone) {
  ready();
  queue("j-1", "restart-ble");
  cloud_.script(std::string(kStatusRoute), FakeCloudResponse::json(503, "busy"));
  cloud_.set_default(std::string(kStatusRoute), FakeCloudResponse::json(200, job_json("j-1", "restart-ble")));
  auto first = pass();
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().to_string());
  EXPECT_TRUE((*first)->queued_for_retry);
  EXPECT_EQ(records_on_disk()["jobs"][0]["stage"], "queued");

  auto later = pass();  // nothing queued in the cloud: the claim answers 204
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_FALSE(*later);
  EXPECT_EQ(cloud_.request_count(kStatusRoute), 1u);
  expect_not_run_again("j-1");  // while its report waits

  foundation::ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
  foundation::ScopedClock scoped(clock);
  cloud::CloudBridgeState replay_state = state();
  ASSERT_TRUE(outbox::flush_cloud_outbox(inputs_.cloud(), replay_state));
  settle_claimed_job_reports(inputs_.cloud());
  EXPECT_EQ(cloud_.request_count(kStatusRoute), 2u);
  EXPECT_EQ(records_on_disk()["jobs"].size(), 0u);
  EXPECT_EQ(records_on_disk()["accepted"], nlohmann::json::array({"j-1"}));
  expect_not_run_again("j-1");  // and after its replay was accepted
  EXPECT_EQ(ble_restarts(), 1u);
}

// A job whose report an earlier run of the daemon had accepted (the ids the file keeps) is neither
// run nor reported when the cloud hands it out again.
TEST_F(JobPassTest, AJobAcceptedBeforeAStartIsNotRunAgain) {
  ready();
  dir_.write("runtime/cloud-claimed-jobs.json", R"({"version": 1, "jobs": [], "accepted": ["j-old"]})");
  expect_not_run_again("j-old");
}

// With a records file this build cannot write (here one of a later version, kept as it is), the
// remedies, withdrawals and reads run; every other job is refused with a report that says why.
TEST_F(JobPassTest, AJobThatCannotBeRecordedRunsOnlyWhenItMayRunUnrecorded) {
  ready();
  const std::string later = R"({"version": 2, "jobs": [{"id": "x", "shape": "new"}]})";
  dir_.write("runtime/cloud-claimed-jobs.json", later);
  std::size_t removals = 0, resets = 0;
  handlers_.remove_managed_ssh_key = [&removals]() -> foundation::Status {
    ++removals;
    return {};
  };
  handlers_.perform_cloud_factory_reset = [&resets](const DeviceJobHandlers::Config&) -> foundation::Status {
    ++resets;
    return {};
  };
  struct Case {
    std::string kind;
    bool runs;
  };
  const std::vector<Case> cases{{"restart-ble", true}, {"revoke-ssh-access", true}, {"factory-reset-device", false},
                                {"execute-kanban-task", false}, {"clear-staged-config", false}};
  testing::LogCapture logs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    const std::string id = "j-" + std::to_string(i);
    cloud_.clear_requests();
    queue(id, c.kind);
    auto outcome = pass();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
    const auto body = nlohmann::json::parse(cloud_.requests_on(kStatusRoute).at(0).body);
    if (c.runs) {
      EXPECT_EQ(body["state"], "succeeded") << body.dump();
    } else {
      EXPECT_EQ(body["state"], "failed");
      EXPECT_EQ(body["summary"], std::string(action_label(c.kind)) + " failed on D: the job was not run: it could not be "
                                 "recorded on the device's disk first (cloud-claimed-jobs.json not written: "
                                 "is of version 2, which this build does not know)");
    }
  }
  EXPECT_EQ(ble_restarts(), 1u);
  EXPECT_EQ(removals, 1u);
  EXPECT_EQ(resets, 0u);
  EXPECT_EQ(testing::read_file(records()), later) << "a later version's file is kept as it is";
  EXPECT_EQ(logs.count("cloud-claimed-jobs.json is of version 2, which this build does not know; kept as it is"), 1u)
      << logs.text();
}

// A factory reset a stop cut off is told by what it did, and while the onboarding it opened keeps
// the setup gate closed: nothing is claimed then, and only the reset is finished.
TEST_F(JobPassTest, AFactoryResetCutOffIsReportedByWhatItDid) {
  struct Case {
    std::string name;
    std::optional<std::string> bootstrap;  // none: the file is gone
    bool report_made;
    bool runs_again;
    std::string state, summary;
  };
  const std::string started = "Factory reset started on D; BLE onboarding is open while network access is preserved.";
  const std::vector<Case> cases{
      {"stopped before it removed anything", test::bootstrap_json(), false, false, "failed",
       "Factory reset device failed on D: the daemon stopped before the reset removed anything; nothing was reset"},
      {"onboarding open again", R"({"version": 1, "device": {"hostname": "D", "hardware_model": "board",
         "supported": true}, "provisioning": "idle", "wifi": {"hidden": false}, "setup_complete": false,
         "created_at_unix": 50, "updated_at_unix": 50})",
       false, false, "succeeded", started},
      {"bootstrap state removed, none written since", std::nullopt, false, true, "succeeded", started},
      {"its report made", std::nullopt, true, false, "succeeded", "reported before the stop"},
  };
  std::size_t resets = 0;
  handlers_.perform_cloud_factory_reset = [&](const DeviceJobHandlers::Config& c) -> foundation::Status {
    ++resets;
    testing::write_file(c.state_path, test::bootstrap_json(false));
    return {};
  };
  cloud_.set_default(std::string(kStatusRoute), FakeCloudResponse::json(200, job_json("x", "x")));
  std::vector<std::string> told;
  inputs_.on_claimed = [&told](const reports::CloudRemoteJob& job) { told.push_back(job.action_kind); };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ready();
    // Its name as registered: with the bootstrap state gone the host name is not known.
    cloud::CloudBridgeState named = state();
    named.device_name = "D";
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, named));
    const std::string id = "reset-" + std::to_string(i);
    auto job = common::json::parse_record<reports::CloudRemoteJob>(job_json(id, "factory-reset-device"));
    ASSERT_TRUE(job);
    ASSERT_TRUE(record_claimed_job(records(), *job, std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    if (c.report_made) {
      ASSERT_TRUE(record_job_report(records(), id, {"succeeded", 100, "reported before the stop", std::nullopt}));
    }
    if (c.bootstrap) {
      dir_.write("bootstrap-state.json", *c.bootstrap);
    } else {
      std::filesystem::remove(inputs_.config.state_path);
    }
    cloud_.clear_requests();
    told.clear();
    resets = 0;
    queue("j-new", "restart-ble");
    auto outcome = pass();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().to_string());
    EXPECT_EQ((*outcome)->job_id, id);
    const auto body = nlohmann::json::parse(cloud_.requests_on(kStatusRoute).at(0).body);
    EXPECT_EQ(body["state"], c.state);
    EXPECT_EQ(body["summary"], c.summary);
    EXPECT_EQ(resets, c.runs_again ? 1u : 0u);
    EXPECT_EQ(told, std::vector<std::string>{"factory-reset-device"});
    EXPECT_TRUE(report_was_accepted(records(), id));
    if (c.bootstrap && c.state == "failed") {
      // The gate is open: the pass after it claims as usual.
      EXPECT_EQ(cloud_.request_count(kClaimRoute), 0u);
    } else {
      // The gate is closed: nothing else is finished and nothing is claimed.
      auto next = pass();
      ASSERT_TRUE(next) << next.error().to_string();
      EXPECT_FALSE(*next);
      EXPECT_EQ(cloud_.request_count(kClaimRoute), 0u);
    }
    cloud_.clear_requests();
    (void)pass();  // takes j-new where the gate is open
  }
}

}  // namespace
}  // namespace velk::daemon::jobs
