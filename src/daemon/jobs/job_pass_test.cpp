// The job pass in process against the fake cloud: gates, claim, report, outbox and last_error.
#include "daemon/jobs/job_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/atomic_write_json.h"
#include "daemon/foundation/clock.h"
#include "daemon/jobs/claimed_jobs.h"
#include "daemon/jobs/job_dispatcher.h"
#include "daemon/jobs/job_test_support.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/outbox/outbox_replay.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;
using reports::SupportBundleIngestRequest;

using ::testing::HasSubstr;
using testing::FakeCloudResponse;

using test::kClaimRoute;
using test::kStatusRoute;

using test::bootstrap_json;
using test::job_json;

class JobPassTest : public ::testing::Test {
 protected:
  JobPassTest() {
    credential_ = cloud_.issue_credential();
    auto& c = inputs_.config;
    c.state_path = dir_ / "bootstrap-state.json";
    c.setup_root = dir_ / "setup";
    c.update_status_path = dir_ / "runtime/update-status.json";
    c.history_path = dir_ / "runtime/health-history.json";
    c.systemctl_bin = bin_.program_path("systemctl").string();
    bin_.systemctl().set_unit("velk-ondrel-ble.service");
    c.cloud = foundation::CloudSyncConfig{.api_base_url = cloud_.base_url(),
                                          .prototype_access_key = "access",
                                          .bridge_state_path = dir_ / "runtime/cloud-bridge-state.json",
                                          .outbox_path = dir_ / "runtime/cloud-outbox.json",
                                          .request_timeout = std::chrono::seconds(5)};
    handlers_ = test::failing_handlers();
  }

  void ready(bool setup_complete = true, bool with_device_id = true) {
    dir_.write("bootstrap-state.json", bootstrap_json(setup_complete));
    cloud::CloudBridgeState state;
    if (with_device_id) state.device_id = "device-1";
    state.device_credential = credential_;
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, state));
  }

  void queue(std::string_view id, std::string_view kind) {
    cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, job_json(id, kind)));
  }

  foundation::Result<std::optional<CloudJobOutcome>> pass() {
    return process_cloud_job_once_blocking(inputs_, handlers_);
  }

  cloud::CloudBridgeState state() const { return *cloud::load_cloud_bridge_state(inputs_.cloud().bridge_state_path); }

  std::filesystem::path records() const { return claimed_jobs_path(inputs_.cloud()); }
  // The records file as written, read as it is on the disk.
  nlohmann::json records_on_disk() const { return nlohmann::json::parse(testing::read_file(records())); }
  // The cloud hands `id` out again: the pass neither runs nor reports it.
  void expect_not_run_again(std::string_view id) {
    const std::size_t reports = cloud_.request_count(kStatusRoute), restarts = ble_restarts();
    queue(id, "restart-ble");
    auto outcome = pass();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(cloud_.request_count(kStatusRoute), reports);
    EXPECT_EQ(ble_restarts(), restarts);
  }
  std::size_t ble_restarts() const {
    std::size_t count = 0;
    for (const auto& line : bin_.call_lines("systemctl")) count += line == "restart velk-ondrel-ble.service" ? 1 : 0;
    return count;
  }

  std::string status_url(std::string_view job) const {
    return cloud_.base_url() + "/api/v1/devices/device-1/jobs/" + std::string(job) + "/device-status";
  }

  testing::TempDir dir_{"velk-job-pass"};
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  std::string credential_;
  JobPassInputs inputs_;
  DeviceJobHandlers handlers_;
};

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
