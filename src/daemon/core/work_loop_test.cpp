// A tick of the work loop: health recorded every nth tick, recovery logged, the cloud sync and what
// its outcome starts (the job loop, the gateway turn, the tunnels' re-publishing), and the inputs
// each pass is given.
#include "daemon/core/work_loop.h"

#include <gtest/gtest.h>

#include "daemon/core/work_loop_test_support.h"

namespace velk::daemon::core {
namespace {

using foundation::RuntimeDaemonConfig;
using std::chrono::seconds;
using test::WorkLoopTest;
using test::cloud_config;
using test::job;
using test::synced;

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

}  // namespace
}  // namespace velk::daemon::core
