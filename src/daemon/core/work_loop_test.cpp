#include "daemon/core/work_loop.h"

#include <deque>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "daemon/core/manual_executor.h"
#include "daemon/core/subsystems_test_support.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace velk::daemon::core {
namespace {

using foundation::DaemonError;
using foundation::RuntimeDaemonConfig;
using std::chrono::seconds;

// Records every sleep instead of waiting.
class RecordingClock final : public foundation::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return {}; }
  std::chrono::steady_clock::time_point steady_now() override { return {}; }
  void sleep_for(std::chrono::nanoseconds d) override { sleeps.push_back(d); }
  std::vector<std::chrono::nanoseconds> sleeps;
};

template <class T>
using Script = std::deque<Result<std::optional<T>>>;

// Subsystems whose answers the test scripts; each call is counted. An empty script answers
// "no outcome".
struct FakeSubsystems {
  std::vector<std::string> health_calls;  // "record" / "collect"
  bool health_fails = false;
  AutoRecoveryOutcome recovery;
  int recovery_calls = 0;
  Script<CloudSyncOutcome> syncs;
  int sync_calls = 0;
  Script<CloudJobOutcome> jobs;
  std::vector<JobPassInputs> job_inputs;
  std::vector<SyncPassInputs> sync_inputs;
  Script<CloudGatewayTurnOutcome> turns;
  std::vector<GatewayTurnPassInputs> turn_inputs;
  int republish_calls = 0;
  std::function<void()> on_job_pass;  // once, at the start of the next job pass
  std::deque<Status> shell_passes;
  int shell_pass_calls = 0;
  TaskExecutor* shell_bridge_executor = nullptr;
  int file_pass_calls = 0;
  bool sync_throws = false;
  bool turn_throws = false;

  template <class T>
  static Result<std::optional<T>> next(Script<T>& script) {
    if (script.empty()) return std::nullopt;
    auto r = std::move(script.front());
    script.pop_front();
    return r;
  }

  Subsystems wire() {
    Subsystems s = test::quiet_subsystems();
    auto health = [this](std::string kind) -> Result<RuntimeHealthSnapshot> {
      health_calls.push_back(kind);
      if (health_fails) return foundation::fail_message("probe broke");
      RuntimeHealthSnapshot snapshot;
      snapshot.generated_at_unix = health_calls.size();  // which tick took it
      return snapshot;
    };
    s.record_health_snapshot = [health](const RuntimeDaemonConfig&) { return health("record"); };
    s.collect_health_snapshot = [health](const RuntimeDaemonConfig&) { return health("collect"); };
    s.attempt_auto_recovery = [this](const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&, RecoveryAttempts& a) {
      ++recovery_calls;
      a["x.service"] = 1;
      return recovery;
    };
    s.sync_cloud_bridge_blocking = [this](SyncPassInputs in) -> Result<std::optional<CloudSyncOutcome>> {
      ++sync_calls;
      sync_inputs.push_back(in);
      if (sync_throws) throw std::runtime_error("sync blew up");
      return next(syncs);
    };
    s.process_cloud_job_once_blocking = [this](JobPassInputs in) {
      job_inputs.push_back(in);
      if (auto hook = std::exchange(on_job_pass, nullptr)) hook();
      return next(jobs);
    };
    s.process_cloud_gateway_turn_once_blocking =
        [this](GatewayTurnPassInputs in) -> Result<std::optional<CloudGatewayTurnOutcome>> {
      turn_inputs.push_back(in);
      if (turn_throws) throw std::runtime_error("turn blew up");
      return next(turns);
    };
    s.bootstrap_published_application_tunnels = [this](foundation::CloudSyncConfig) { ++republish_calls; };
    s.make_shell_bridge_pass = [this](RuntimeDaemonConfig, TaskExecutor& executor) -> BridgePass {
      shell_bridge_executor = &executor;
      return [this] {
        ++shell_pass_calls;
        if (shell_passes.empty()) return Status{};
        auto r = shell_passes.front();
        shell_passes.pop_front();
        return r;
      };
    };
    s.make_file_bridge_pass = [this](RuntimeDaemonConfig) -> BridgePass {
      return [this] {
        ++file_pass_calls;
        return Status{};
      };
    };
    return s;
  }
};

CloudSyncOutcome synced(std::uint32_t jobs = 0) {
  return CloudSyncOutcome{"dev-1", "healthy", jobs, 0, 2, true};
}

CloudJobOutcome job(std::string id) { return CloudJobOutcome{id, "restart_service", "succeeded", false, false}; }

foundation::CloudSyncConfig cloud_config() {
  foundation::CloudSyncConfig cloud;
  cloud.api_base_url = "http://127.0.0.1:9";
  cloud.prototype_access_key = "k";
  return cloud;
}

class WorkLoopTest : public ::testing::Test {
 protected:
  WorkLoopTest() {
    env_.unset("VELK_ONDREL_DATA_ROOT");
    env_.unset("VELK_ONDREL_CLI_BIN_PATH");
    config_ = RuntimeDaemonConfig::defaults();
    config_.cloud = cloud_config();
  }

  WorkLoop& loop(LoopTiming timing = {seconds(15), 60, 4}) {
    loop_.emplace(config_, timing, fakes_.wire(), executor_, clock_, &tunnel_flag_);
    return *loop_;
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) loop_->tick();
  }

  testing::ScopedEnv env_;
  RuntimeDaemonConfig config_;
  FakeSubsystems fakes_;
  ManualExecutor executor_;
  RecordingClock clock_;
  std::atomic<bool> tunnel_flag_{false};
  testing::LogCapture logs_;
  std::optional<WorkLoop> loop_;
};

TEST_F(WorkLoopTest, RecordsHealthEveryNthTickAndCollectsOnTheOthers) {
  config_.cloud.reset();
  loop({seconds(15), 60, 4});
  ticks(9);
  EXPECT_EQ(fakes_.health_calls, (std::vector<std::string>{"record", "collect", "collect", "collect", "record", "collect",
                                                           "collect", "collect", "record"}));
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>(9, seconds(15)));
  EXPECT_EQ(loop_->tick_counter(), 9u);
}

TEST_F(WorkLoopTest, EveryTickRecordsWhenNIsOne) {
  config_.cloud.reset();
  loop({seconds(60), 60, 1});
  ticks(3);
  EXPECT_EQ(fakes_.health_calls, (std::vector<std::string>{"record", "record", "record"}));
}

TEST_F(WorkLoopTest, FailedHealthSkipsStraightToTheSleep) {
  fakes_.health_fails = true;
  fakes_.syncs.push_back(synced());
  loop({seconds(15), 60, 2});
  ticks(2);
  EXPECT_EQ(fakes_.recovery_calls, 0);
  EXPECT_EQ(fakes_.sync_calls, 0);
  EXPECT_EQ(executor_.spawned_pending(), 0u);
  EXPECT_EQ(clock_.sleeps.size(), 2u);
  EXPECT_EQ(logs_.count("WARN velk_daemon: failed to record runtime health snapshot error=Message(\"probe broke\")"), 1u);
  EXPECT_EQ(logs_.count("WARN velk_daemon: failed to collect live health snapshot error="), 1u);
}

TEST_F(WorkLoopTest, LogsRecoveryOutcomeInOrder) {
  config_.cloud.reset();
  fakes_.recovery = {{"nginx.service"}, {"skip one"}, {"fail one"}};
  loop();
  ticks(1);
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" WARN velk_daemon: daemon auto-recovered unhealthy service service_unit=nginx.service"),
            std::string::npos);
  EXPECT_NE(lines[1].find(" WARN velk_daemon: daemon auto-recovery failed detail=fail one"), std::string::npos);
  EXPECT_NE(lines[2].find(" INFO velk_daemon: daemon auto-recovery skipped detail=skip one"), std::string::npos);
  EXPECT_EQ(loop_->recovery_attempts().count("x.service"), 1u);  // the map outlives the tick
}

TEST_F(WorkLoopTest, WithoutCloudNoBridgeSyncJobOrTurnRuns) {
  config_.cloud.reset();
  loop().start();
  ticks(3);
  EXPECT_EQ(fakes_.sync_calls, 0);
  EXPECT_TRUE(fakes_.job_inputs.empty());
  EXPECT_EQ(executor_.spawned_pending(), 0u);
  EXPECT_FALSE(loop_->gateway_task_in_flight());
  EXPECT_TRUE(logs_.contains(
      "velk-daemon runtime health loop started (fast work-discovery mode) tick_interval_seconds=15 "
      "health_write_cadence_seconds=60 health_history_write_every_n_ticks=4 "
      "history_path=/var/lib/velk-ondrel/runtime/health-history.json"));
}

// No outcome: the setup gate is closed. The job loop is still woken, for a factory reset a stop
// cut off (its pass claims nothing else); nothing else runs.
TEST_F(WorkLoopTest, SyncWithoutOutcomeStopsTheTickQuietly) {
  loop();
  ticks(2);
  EXPECT_EQ(fakes_.sync_calls, 2);
  EXPECT_TRUE(fakes_.job_inputs.empty());
  executor_.run_spawned();
  EXPECT_FALSE(fakes_.job_inputs.empty());
  EXPECT_FALSE(loop_->gateway_task_in_flight());
  EXPECT_FALSE(tunnel_flag_.load());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(WorkLoopTest, SyncErrorIsLoggedAndSkipsJobsAndTurn) {
  fakes_.syncs.push_back(foundation::fail_message("cloud down"));
  loop();
  ticks(1);
  EXPECT_TRUE(fakes_.job_inputs.empty());
  EXPECT_FALSE(loop_->gateway_task_in_flight());
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: failed to sync daemon runtime state to velk Cloud error=Message(\"cloud down\")"));
}

TEST_F(WorkLoopTest, SyncThatThrowsIsAJoinError) {
  fakes_.sync_throws = true;
  loop();
  ticks(1);
  EXPECT_TRUE(logs_.contains("failed to sync daemon runtime state to velk Cloud error=Message(\"cloud sync task join error: "));
  EXPECT_TRUE(logs_.contains("sync blew up"));
  EXPECT_EQ(clock_.sleeps.size(), 1u);
}

TEST_F(WorkLoopTest, SyncOutcomeIsLoggedWithItsFields) {
  fakes_.syncs.push_back(synced(3));
  loop();
  ticks(1);
  EXPECT_TRUE(logs_.contains(
      " INFO velk_daemon: synced daemon runtime state to velk Cloud device_id=dev-1 latest_health=healthy "
      "queued_job_count=3 queued_turn_count=0 pending_outbox_entries=2 used_device_credential=true"));
}

TEST_F(WorkLoopTest, JobsDrainOnTheirOwnLoopUntilNoJobAndTheTurnStartsAtOnce) {
  fakes_.syncs.push_back(synced(0));  // the count is not consulted
  fakes_.jobs = {job("j1"), job("j2"), job("j3")};
  loop();
  ticks(1);
  EXPECT_TRUE(fakes_.job_inputs.empty());  // the tick ran none of them
  EXPECT_TRUE(loop_->gateway_task_in_flight());
  EXPECT_TRUE(loop_->job_loop_running());
  executor_.run_spawned();
  EXPECT_FALSE(loop_->job_loop_running());
  EXPECT_EQ(fakes_.job_inputs.size(), 4u);
  EXPECT_EQ(logs_.count("processed one queued velk Cloud remote job"), 3u);
  EXPECT_TRUE(logs_.contains("processed one queued velk Cloud remote job job_id=j3 action_kind=restart_service "
                             "state=succeeded uploaded_support_bundle=false queued_for_retry=false"));
  EXPECT_TRUE(loop_->gateway_task_in_flight());
}

TEST_F(WorkLoopTest, JobErrorEndsTheDrainButTheTurnStillStarts) {
  fakes_.syncs.push_back(synced());
  fakes_.jobs = {job("j1"), foundation::fail_message("claim failed"), job("never")};
  loop();
  ticks(1);
  executor_.run_spawned();
  EXPECT_EQ(fakes_.job_inputs.size(), 2u);
  EXPECT_TRUE(logs_.contains(
      "WARN velk_daemon: failed to execute a queued velk Cloud remote job; draining remaining error=Message(\"claim failed\")"));
  EXPECT_TRUE(loop_->gateway_task_in_flight());
}

TEST_F(WorkLoopTest, PassesGetTheirOwnCliPathReadings) {
  env_.set("VELK_ONDREL_CLI_BIN_PATH", "   ");
  config_ = RuntimeDaemonConfig::defaults();
  config_.cloud = cloud_config();
  fakes_.syncs.push_back(synced());
  loop();
  ticks(1);
  executor_.run_spawned();
  ASSERT_EQ(fakes_.sync_inputs.size(), 1u);
  EXPECT_EQ(fakes_.sync_inputs[0].cli_executable_path, "/usr/local/bin/ondrel");
  ASSERT_FALSE(fakes_.job_inputs.empty());
  EXPECT_EQ(fakes_.job_inputs[0].cli_executable_path, "   ");
  ASSERT_EQ(fakes_.turn_inputs.size(), 1u);
  EXPECT_EQ(fakes_.turn_inputs[0].cli_executable_path, "   ");
  EXPECT_EQ(fakes_.turn_inputs[0].gateway_turn_timeout, seconds(300));
}

TEST_F(WorkLoopTest, PassesGetTheConfigurationTheyNeed) {
  config_.state_path = "/t/bootstrap-state.json";
  config_.setup_root = "/t/setup";
  config_.update_status_path = "/t/update-status.json";
  config_.history_path = "/t/history.json";
  config_.systemctl_bin = "/t/systemctl";
  config_.gateway_turn_timeout = seconds(42);
  config_.cloud->bridge_state_path = "/t/cloud-bridge-state.json";
  fakes_.syncs.push_back(synced(1));
  loop();
  ticks(1);
  executor_.run_spawned();
  ASSERT_EQ(fakes_.sync_inputs.size(), 1u);
  const auto& sync = fakes_.sync_inputs[0];
  EXPECT_EQ(sync.cloud, *config_.cloud);
  EXPECT_EQ(sync.state_path, "/t/bootstrap-state.json");
  EXPECT_EQ(sync.setup_root, "/t/setup");
  EXPECT_EQ(sync.update_status_path, "/t/update-status.json");
  ASSERT_FALSE(fakes_.job_inputs.empty());
  EXPECT_EQ(fakes_.job_inputs[0].config, config_);  // the dispatcher reads programs and paths from it
  EXPECT_EQ(fakes_.job_inputs[0].cloud().bridge_state_path, "/t/cloud-bridge-state.json");
  ASSERT_EQ(fakes_.turn_inputs.size(), 1u);
  const auto& turn = fakes_.turn_inputs[0];
  EXPECT_EQ(turn.cloud, *config_.cloud);
  EXPECT_EQ(turn.state_path, "/t/bootstrap-state.json");
  EXPECT_EQ(turn.setup_root, "/t/setup");
  EXPECT_EQ(turn.gateway_turn_timeout, seconds(42));
}

TEST_F(WorkLoopTest, NeverTwoGatewayTurnTasks) {
  for (int i = 0; i < 4; ++i) fakes_.syncs.push_back(synced());
  fakes_.turns.push_back(CloudGatewayTurnOutcome{"t1", "s1", "completed", 7, false});
  loop();
  ticks(2);  // the first turn task is still running
  EXPECT_EQ(executor_.spawned_pending(), 3u);  // the turn, the one-time re-publishing and the job loop
  executor_.run_spawned();
  EXPECT_EQ(fakes_.turn_inputs.size(), 1u);
  EXPECT_TRUE(loop_->gateway_task_in_flight());
  ticks(1);  // collects the finished task and starts the next one
  EXPECT_TRUE(logs_.contains(" INFO velk_daemon: processed one queued velk Cloud gateway turn turn_id=t1 session_id=s1 "
                             "state=completed streamed_chunks=7 queued_for_retry=false"));
  EXPECT_EQ(executor_.spawned_pending(), 2u);  // the next turn and the job loop
  EXPECT_TRUE(loop_->gateway_task_in_flight());
}

TEST_F(WorkLoopTest, TurnErrorsAndLostTasksAreLogged) {
  for (int i = 0; i < 4; ++i) fakes_.syncs.push_back(synced());
  fakes_.turn_throws = true;
  loop();
  ticks(1);
  executor_.run_spawned();
  ticks(1);
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: failed to execute a queued velk Cloud gateway turn; draining remaining "
                             "error=Message(\"gateway turn task join error: "));
  EXPECT_TRUE(logs_.contains("turn blew up"));
  executor_.drop_spawned();  // the task pool lost the second task
  ticks(1);
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: gateway turn worker task join error error="));
}

TEST_F(WorkLoopTest, TunnelsRepublishOnceAfterTheFirstSuccessfulSync) {
  fakes_.syncs = {std::nullopt, foundation::fail_message("x"), synced(), synced()};
  loop();
  ticks(2);
  EXPECT_FALSE(tunnel_flag_.load());
  ticks(1);
  EXPECT_TRUE(tunnel_flag_.load());
  ticks(1);
  executor_.run_spawned();
  EXPECT_EQ(fakes_.republish_calls, 1);
}

TEST_F(WorkLoopTest, EachBridgePausesAfterEveryPass) {
  fakes_.shell_passes = {foundation::fail_message("shell claim failed"), Status{}};
  loop().start();
  EXPECT_EQ(executor_.spawned_pending(), 2u);
  EXPECT_EQ(fakes_.shell_bridge_executor, &executor_);  // its readers start on the loop's pool
  for (int round = 0; round < 3; ++round) {
    executor_.run_spawned();
    EXPECT_EQ(executor_.timers_pending(), 2u);
    executor_.fire_timers();
  }
  EXPECT_EQ(fakes_.shell_pass_calls, 3);
  EXPECT_EQ(fakes_.file_pass_calls, 3);
  EXPECT_EQ(executor_.delays(), std::vector<std::chrono::milliseconds>(6, std::chrono::milliseconds(250)));
  EXPECT_EQ(logs_.count("WARN velk_daemon: failed to process velk Cloud browser shell bridge "
                        "error=Message(\"shell claim failed\")"),
            1u);
}

TEST_F(WorkLoopTest, AThrowingStepDoesNotEndTheLoop) {
  config_.cloud.reset();
  Subsystems s = fakes_.wire();
  s.attempt_auto_recovery = [](const RuntimeDaemonConfig&, const RuntimeHealthSnapshot&,
                               RecoveryAttempts&) -> AutoRecoveryOutcome { throw std::runtime_error("bug"); };
  loop_.emplace(config_, LoopTiming{}, s, executor_, clock_, &tunnel_flag_);
  loop_->tick();
  loop_->tick();
  EXPECT_EQ(clock_.sleeps.size(), 2u);
  EXPECT_EQ(logs_.count("work loop tick ended abnormally"), 2u);
}

// The pool cannot take the first pass (no thread to be had); the bridge tries again after the pause.
class NoThreadAtFirstExecutor final : public TaskExecutor {
 public:
  void spawn_blocking(std::function<void()> work) override {
    if (refusals_left > 0) {
      --refusals_left;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    inner.spawn_blocking(std::move(work));
  }
  void run_blocking(std::function<void()> work) override { inner.run_blocking(std::move(work)); }
  void schedule_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    inner.schedule_after(delay, std::move(work));
  }
  int refusals_left = 1;
  ManualExecutor inner;
};

TEST_F(WorkLoopTest, ABridgePassThatCannotStartIsRetriedAfterThePause) {
  NoThreadAtFirstExecutor executor;
  start_bridge_task(executor, [this] {
    ++fakes_.file_pass_calls;
    return Status{};
  }, "failed to process velk Cloud file bridge");
  EXPECT_EQ(logs_.count("WARN velk_daemon: failed to process velk Cloud file bridge error="), 1u);
  EXPECT_EQ(executor.inner.spawned_pending(), 0u);
  ASSERT_EQ(executor.inner.timers_pending(), 1u);
  executor.inner.fire_timers();
  executor.inner.run_spawned();
  EXPECT_EQ(fakes_.file_pass_calls, 1);
  EXPECT_EQ(executor.inner.timers_pending(), 1u);  // and it keeps going
  EXPECT_EQ(executor.inner.delays(), std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(250)));
}

TEST_F(WorkLoopTest, ARepublishingThatCannotStartStillLeavesJobsAndTheTurnToRun) {
  NoThreadAtFirstExecutor executor;
  fakes_.syncs = {synced(), synced()};
  fakes_.jobs = {job("j1")};
  loop_.emplace(config_, LoopTiming{}, fakes_.wire(), executor, clock_, &tunnel_flag_);
  loop_->tick();
  EXPECT_TRUE(tunnel_flag_.load());
  EXPECT_EQ(logs_.count("WARN velk_daemon: application tunnel re-publishing task ended abnormally error="), 1u);
  executor.inner.run_spawned();
  EXPECT_EQ(fakes_.job_inputs.size(), 2u);
  EXPECT_TRUE(loop_->gateway_task_in_flight());
  loop_->tick();
  executor.inner.run_spawned();
  EXPECT_EQ(fakes_.republish_calls, 0);  // never tried again in this process
  EXPECT_EQ(logs_.count("work loop tick ended abnormally"), 0u);
}

// The tick hands each snapshot to the job loop and waits on none of its jobs: while one loop runs,
// later ticks start no second one, and each pass takes the latest snapshot handed over. A wake
// that came while it ran makes it claim again before it ends.
TEST_F(WorkLoopTest, OneJobLoopRunsTheJobsWithTheLatestSnapshot) {
  fakes_.syncs = {synced(), synced(), synced(), synced()};
  fakes_.jobs = {job("j1"), job("j2")};
  loop();
  ticks(2);
  EXPECT_EQ(fakes_.sync_calls, 2);
  EXPECT_TRUE(fakes_.job_inputs.empty());
  EXPECT_EQ(executor_.spawned_pending(), 3u);  // the re-publishing, one job loop and the turn
  fakes_.on_job_pass = [this] { loop_->tick(); };  // a tick while the first job runs
  executor_.run_spawned();
  std::vector<std::uint64_t> snapshots;
  for (const auto& inputs : fakes_.job_inputs) snapshots.push_back(inputs.snapshot.generated_at_unix);
  // Two jobs and "none", then "none" again for the wake during the first job.
  EXPECT_EQ(snapshots, (std::vector<std::uint64_t>{2, 3, 3, 3}));
  EXPECT_EQ(logs_.count("processed one queued velk Cloud remote job"), 2u);
  EXPECT_FALSE(loop_->job_loop_running());
  EXPECT_EQ(executor_.spawned_pending(), 0u);
}

// The pool cannot start the job loop (no thread to be had): that is logged, the tick goes on, and
// the next sync's wake starts it.
TEST_F(WorkLoopTest, AJobLoopThatCannotStartIsStartedByTheNextSync) {
  NoThreadAtFirstExecutor executor;
  executor.refusals_left = 2;  // the one-time re-publishing, then the job loop
  fakes_.syncs = {synced(), synced()};
  fakes_.jobs = {job("j1")};
  loop_.emplace(config_, LoopTiming{}, fakes_.wire(), executor, clock_, &tunnel_flag_);
  loop_->tick();
  EXPECT_EQ(logs_.count("WARN velk_daemon: remote job loop left for the next sync; no thread to run it on error="), 1u);
  EXPECT_FALSE(loop_->job_loop_running());
  EXPECT_TRUE(loop_->gateway_task_in_flight());
  executor.inner.run_spawned();
  EXPECT_TRUE(fakes_.job_inputs.empty());
  loop_->tick();
  executor.inner.run_spawned();
  EXPECT_EQ(fakes_.job_inputs.size(), 2u);
  EXPECT_EQ(logs_.count("processed one queued velk Cloud remote job job_id=j1"), 1u);
  EXPECT_EQ(logs_.count("work loop tick ended abnormally"), 0u);
}

}  // namespace
}  // namespace velk::daemon::core
