// The work loop's tasks on its pool: the bridges pause after every pass, a step that throws ends no
// loop, a task the pool has no thread for is tried again, and one job loop runs at a time.
#include "daemon/core/work_loop.h"

#include <functional>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

#include "daemon/core/manual_executor.h"
#include "daemon/core/work_loop_test_support.h"

namespace velk::daemon::core {
namespace {

using foundation::RuntimeDaemonConfig;
using test::WorkLoopTest;
using test::job;
using test::synced;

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
