#include "daemon/core/daemon_main.h"

#include <gtest/gtest.h>

#include "daemon/core/manual_executor.h"
#include "daemon/core/subsystems_test_support.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace velk::daemon::core {
namespace {

using foundation::RuntimeDaemonConfig;

// Every mode of run_daemon with recording doubles; the work loop is never entered here.
class RunDaemonTest : public ::testing::Test {
 protected:
  RunDaemonTest() {
    env_.unset("VELK_ONDREL_DATA_ROOT");
    env_.unset("VELK_ONDREL_CLI_BIN_PATH");
    subsystems_ = test::quiet_subsystems();
    subsystems_.complete_service_update_handoff = [this](ServiceUpdateHandoff h) -> Status {
      calls_.push_back("service-update " + h.systemctl_bin + " [" + h.unit + "] " + h.target.string() + " " +
                       h.backup.string());
      return handoff_result_;
    };
    subsystems_.complete_runtime_cleanup_handoff = [this](RuntimeCleanupHandoff h) -> Status {
      calls_.push_back("runtime-cleanup " + h.systemctl_bin + " " + h.history_path.string() + " " +
                       h.update_status_path.string() + " " + h.setup_root.string());
      return handoff_result_;
    };
    subsystems_.record_health_snapshot = [this](const RuntimeDaemonConfig&) -> Result<RuntimeHealthSnapshot> {
      calls_.push_back("record-health");
      if (health_error_) return std::unexpected(*health_error_);
      return RuntimeHealthSnapshot{};
    };
    subsystems_.sync_cloud_bridge_blocking = [this](SyncPassInputs) -> Result<std::optional<CloudSyncOutcome>> {
      calls_.push_back("sync");
      return sync_result_;
    };
    subsystems_.process_cloud_job_once_blocking = [this](JobPassInputs) -> Result<std::optional<CloudJobOutcome>> {
      calls_.push_back("job");
      return job_result_;
    };
  }

  std::expected<void, TopLevelError> run(std::vector<std::string> args,
                                         std::map<std::string, std::string> env = {}) {
    auto lookup = [env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return run_daemon(args, lookup, subsystems_, executor_, foundation::system_clock());
  }

  static std::string report(const std::expected<void, TopLevelError>& r) {
    return r ? std::string("ok") : r.error().report();
  }

  testing::ScopedEnv env_;
  testing::LogCapture logs_;
  ManualExecutor executor_;
  Subsystems subsystems_;
  std::vector<std::string> calls_;
  Status handoff_result_;
  std::optional<foundation::DaemonError> health_error_;
  Result<std::optional<CloudSyncOutcome>> sync_result_ = std::nullopt;
  Result<std::optional<CloudJobOutcome>> job_result_ = std::nullopt;
};

const std::vector<std::string> kCloud = {"--cloud-api-base-url", "https://c", "--cloud-prototype-access-key", "k"};

std::vector<std::string> with_cloud(std::vector<std::string> args) {
  args.insert(args.end(), kCloud.begin(), kCloud.end());
  return args;
}

TEST_F(RunDaemonTest, HalfConfiguredCloudStopsEveryModeBeforeItRuns) {
  for (const auto& mode : std::vector<std::vector<std::string>>{
           {"--once"}, {"--runtime-cleanup-handoff"},
           {"--service-update-handoff", "--service-update-handoff-unit", "u", "--service-update-handoff-target", "/t",
            "--service-update-handoff-backup", "/b"}}) {
    EXPECT_EQ(report(run(mode, {{"VELK_CLOUD_API_BASE_URL", "https://c"}})),
              "Error: velk Cloud daemon sync requires both VELK_CLOUD_API_BASE_URL and "
              "VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY\n");
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunDaemonTest, ServiceUpdateHandoffWinsOverEverything) {
  EXPECT_EQ(report(run({"--once", "--runtime-cleanup-handoff", "--service-update-handoff",
                        "--service-update-handoff-unit", "  ", "--service-update-handoff-target", "/t",
                        "--service-update-handoff-backup", "/b", "--systemctl-bin", "/fake/systemctl"})),
            "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{"service-update /fake/systemctl [] /t /b"}));
}

TEST_F(RunDaemonTest, RuntimeCleanupWinsOverOnce) {
  EXPECT_EQ(report(run({"--runtime-cleanup-handoff", "--once", "--setup-root", "/setup"})), "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "runtime-cleanup systemctl /var/lib/velk-ondrel/runtime/health-history.json "
                        "/var/lib/velk-ondrel/runtime/update-status.json /setup"}));
}

TEST_F(RunDaemonTest, MissingHandoffValuesFailInOrder) {
  const std::vector<std::string> unit = {"--service-update-handoff-unit", "u"};
  const std::vector<std::string> target = {"--service-update-handoff-target", "/t"};
  const std::vector<std::string> backup = {"--service-update-handoff-backup", "/b"};
  auto args = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out{"--service-update-handoff"};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(report(run(args({}))), "Error: missing --service-update-handoff-unit\n");
  EXPECT_EQ(report(run(args({target, backup}))), "Error: missing --service-update-handoff-unit\n");
  EXPECT_EQ(report(run(args({unit, backup}))), "Error: missing --service-update-handoff-target\n");
  EXPECT_EQ(report(run(args({unit, target}))), "Error: missing --service-update-handoff-backup\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunDaemonTest, FailedHandoffsCarryTheirContext) {
  handoff_result_ = foundation::fail_message("restart failed");
  EXPECT_EQ(report(run({"--runtime-cleanup-handoff"})),
            "Error: failed to complete delayed runtime-cleanup handoff\n\nCaused by:\n    restart failed\n");
  EXPECT_EQ(report(run({"--service-update-handoff", "--service-update-handoff-unit", "u",
                        "--service-update-handoff-target", "/t", "--service-update-handoff-backup", "/b"})),
            "Error: failed to complete delayed service-update handoff\n\nCaused by:\n    restart failed\n");
}

TEST_F(RunDaemonTest, OnceWithoutCloudOnlyRecordsHealth) {
  EXPECT_EQ(report(run({"--once"})), "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{"record-health"}));
  ASSERT_EQ(logs_.lines().size(), 1u);
  EXPECT_TRUE(logs_.contains(" INFO velk_daemon: recorded one runtime health snapshot overall="));
}

TEST_F(RunDaemonTest, OnceRunsOneJobOnlyWhenJobsAreQueued) {
  sync_result_ = CloudSyncOutcome{"dev-1", "healthy", 0, 0, 0, true};
  EXPECT_EQ(report(run(with_cloud({"--once"}))), "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{"record-health", "sync"}));

  calls_.clear();
  sync_result_ = CloudSyncOutcome{"dev-1", "healthy", 5, 0, 0, true};
  job_result_ = CloudJobOutcome{"j1", "reboot", "succeeded", false, true};
  logs_.clear();
  EXPECT_EQ(report(run(with_cloud({"--once"}))), "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{"record-health", "sync", "job"}));
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("synced one daemon runtime snapshot to velk Cloud device_id=dev-1 latest_health=healthy "
                          "queued_job_count=5 queued_turn_count=0 pending_outbox_entries=0 used_device_credential=true"),
            std::string::npos);
  EXPECT_NE(lines[1].find("processed one queued velk Cloud remote job job_id=j1 action_kind=reboot state=succeeded "
                          "uploaded_support_bundle=false queued_for_retry=true"),
            std::string::npos);
  EXPECT_NE(lines[2].find("recorded one runtime health snapshot"), std::string::npos);
}

TEST_F(RunDaemonTest, OnceFailuresCarryTheirContext) {
  health_error_ = foundation::DaemonError::io(13);
  EXPECT_EQ(report(run({"--once"})),
            "Error: failed to record runtime health snapshot\n\nCaused by:\n"
            "    0: I/O error: Permission denied (os error 13)\n    1: Permission denied (os error 13)\n");

  health_error_.reset();
  sync_result_ = foundation::fail_message("register refused");
  EXPECT_EQ(report(run(with_cloud({"--once"}))),
            "Error: failed to sync daemon runtime state to velk Cloud\n\nCaused by:\n    register refused\n");

  sync_result_ = CloudSyncOutcome{"dev-1", "healthy", 1, 0, 0, true};
  job_result_ = foundation::fail_message("claim failed");
  EXPECT_EQ(report(run(with_cloud({"--once"}))),
            "Error: failed to execute a queued velk Cloud remote job\n\nCaused by:\n    claim failed\n");
}

TEST_F(RunDaemonTest, NonUtf8ArgumentStopsInOrder) {
  EXPECT_EQ(report(run({"--once", "--state-path", "/x\xff"})), "Error: command-line argument 3 is not valid UTF-8\n");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace velk::daemon::core
