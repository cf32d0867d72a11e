// The job loop with a job held past its limit: the loop goes on without it on a new thread, a
// job that acts on the whole device waits for it and is never set aside itself, and where no
// thread can start the loop keeps waiting on the held job.
#include "daemon/core/job_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/core/subsystems_test_support.h"
#include "testing/log_capture.h"

namespace velk::daemon::core {
namespace {

using namespace std::chrono_literals;

// Blocking work on threads of its own (or refused, as a task limit would), timers fired by the test.
class ThreadExecutor final : public TaskExecutor {
 public:
  ~ThreadExecutor() override {
    for (auto& thread : threads_) thread.join();
  }
  void spawn_blocking(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (refuse_) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    threads_.emplace_back(std::move(work));
  }
  void run_blocking(std::function<void()> work) override { work(); }
  void schedule_after(std::chrono::milliseconds, std::function<void()> work) override {
    std::lock_guard lock(mu_);
    timers_.push_back(std::move(work));
  }
  void fire_timers() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(timers_);
    }
    for (auto& timer : batch) timer();
  }
  void refuse(bool refused) {
    std::lock_guard lock(mu_);
    refuse_ = refused;
  }
  std::size_t threads_started() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  mutable std::mutex mu_;
  bool refuse_ = false;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> timers_;
};

// Jobs claimed in order; "held" ones wait until the test releases them, while they run or, for
// "held_at_claim" ones, before the loop hears of their claim (as when the cloud's answer holds).
struct ScriptedJobs {
  struct Job {
    std::string id, kind;
    bool held = false;
    bool held_at_claim = false;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::deque<Job> queue;
  std::vector<std::string> claimed;
  std::vector<std::string> ran;     // in the order their runs began, after on_claimed
  std::vector<std::string> passes;  // "claimed {id}" and "ended {id}", in order
  bool released = false;

  Subsystems wire() {
    Subsystems s = test::quiet_subsystems();
    s.process_cloud_job_once_blocking = [this](JobPassInputs in) -> Result<std::optional<CloudJobOutcome>> {
      Job job;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return std::nullopt;
        job = queue.front();
        queue.pop_front();
        claimed.push_back(job.id);
        passes.push_back("claimed " + job.id);
      }
      changed.notify_all();
      if (job.held_at_claim) {
        std::unique_lock lock(mu);
        changed.wait(lock, [this] { return released; });
      }
      if (in.on_claimed) in.on_claimed(reports::CloudRemoteJob{.id = job.id, .action_kind = job.kind});
      std::unique_lock lock(mu);
      ran.push_back(job.id);
      changed.notify_all();
      if (job.held) changed.wait(lock, [this] { return released; });
      passes.push_back("ended " + job.id);
      return CloudJobOutcome{job.id, job.kind, "succeeded", false, false};
    };
    return s;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    changed.notify_all();
  }
  bool wait_for(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, ready);
  }
};

class JobLoopHoldTest : public ::testing::Test {
 protected:
  JobLoopHoldTest() {
    config_ = foundation::RuntimeDaemonConfig::defaults();
    config_.cloud = foundation::CloudSyncConfig{};
    config_.job_hold_limit = 0s;  // every pass is past it when the watch looks
  }
  ~JobLoopHoldTest() override { jobs_.release(); }

  // Whether the log holds `text`, looked at until it does (a line another thread logs).
  bool logged(const std::string& text) const {
    for (int i = 0; i < 4000 && !logs_.contains(text); ++i) std::this_thread::sleep_for(5ms);
    return logs_.contains(text);
  }
  std::size_t reported(const std::string& id) const {
    return logs_.count("processed one queued velk Cloud remote job job_id=" + id + " ");
  }

  testing::LogCapture logs_;
  foundation::RuntimeDaemonConfig config_;
  ScriptedJobs jobs_;
  ThreadExecutor executor_;  // joined before the jobs it runs go
};

TEST_F(JobLoopHoldTest, AHeldJobGoesOnAloneAndAWholeDeviceJobWaitsForIt) {
  jobs_.queue = {{"j1", "delete-application", true}, {"j2", "check-for-updates"}, {"j3", "factory-reset-device"},
                 {"j4", "check-for-updates"}};
  JobLoop loop(config_, jobs_.wire(), executor_);
  loop.wake({});
  ASSERT_TRUE(jobs_.wait_for([&] { return jobs_.ran.size() == 1; }));
  executor_.fire_timers();
  // j2 runs and reports while j1 is held; j3 is claimed and waits for j1, and j4 after it.
  ASSERT_TRUE(jobs_.wait_for([&] { return jobs_.claimed.size() == 3; }));
  EXPECT_TRUE(logs_.contains("remote job held past its limit goes on alone; the jobs after it are claimed "
                             "job=j1 (delete-application) held_seconds="))
      << logs_.text();
  EXPECT_TRUE(logged("remote job waits for the held jobs to end before it acts on the whole device "
                     "job=j3 (factory-reset-device) held=j1 (delete-application)"))
      << logs_.text();
  {
    std::lock_guard lock(jobs_.mu);
    EXPECT_EQ(jobs_.ran, (std::vector<std::string>{"j1", "j2"}));
  }
  EXPECT_EQ(reported("j2"), 1u) << logs_.text();
  EXPECT_EQ(reported("j1"), 0u);
  // The watch looks again, within the minute: the log says nothing more of j1 yet, and the loop
  // started once.
  executor_.fire_timers();
  EXPECT_EQ(logs_.count("job=j1 (delete-application)"), 1u) << logs_.text();
  EXPECT_EQ(logs_.count("remote job still held"), 0u) << logs_.text();
  jobs_.release();
  ASSERT_TRUE(jobs_.wait_for([&] { return jobs_.ran.size() == 4; }));
  for (int i = 0; i < 2000 && !(reported("j1") && reported("j4") && !loop.running()); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  for (const char* id : {"j1", "j2", "j3", "j4"}) EXPECT_EQ(reported(id), 1u) << id << "\n" << logs_.text();
  EXPECT_FALSE(loop.running());
}

TEST_F(JobLoopHoldTest, WithNoThreadToBeHadTheLoopKeepsWaitingOnTheHeldJob) {
  jobs_.queue = {{"j1", "delete-application", true}, {"j2", "check-for-updates"}};
  JobLoop loop(config_, jobs_.wire(), executor_);
  loop.wake({});
  ASSERT_TRUE(jobs_.wait_for([&] { return jobs_.ran.size() == 1; }));
  executor_.refuse(true);
  executor_.fire_timers();
  EXPECT_TRUE(logs_.contains("remote job held past its limit keeps holding the jobs after it; no thread to run them "
                             "on job=j1 (delete-application) error="))
      << logs_.text();
  {
    std::lock_guard lock(jobs_.mu);
    EXPECT_EQ(jobs_.claimed, std::vector<std::string>{"j1"});
  }
  executor_.refuse(false);
  jobs_.release();
  ASSERT_TRUE(jobs_.wait_for([&] { return jobs_.ran.size() == 2; }));
  for (int i = 0; i < 2000 && loop.running(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reported("j1"), 1u) << logs_.text();
  EXPECT_EQ(reported("j2"), 1u) << logs_.text();
  EXPECT_FALSE(loop.running());
}

// A job that acts on the whole device, held while it runs or while its claim is answered (the
// watch cannot yet know what it will be), is never set aside: the publish after it is claimed only
// once it ended, and the log says why the jobs wait, at most once a minute.
class WholeDeviceHoldTest : public JobLoopHoldTest,
                            public ::testing::WithParamInterface<std::tuple<const char*, bool>> {};

TEST_P(WholeDeviceHoldTest, TheJobsAfterItWaitForItHoweverLongItHolds) {
  const std::string kind = std::get<0>(GetParam());
  const bool held_at_claim = std::get<1>(GetParam());
  jobs_.queue = {{"w", kind, !held_at_claim, held_at_claim}, {"p", "publish-application"}};
  JobLoop loop(config_, jobs_.wire(), executor_);
  loop.wake({});
  ASSERT_TRUE(jobs_.wait_for([&] { return held_at_claim ? jobs_.claimed.size() == 1 : jobs_.ran.size() == 1; }));
  executor_.fire_timers();
  executor_.fire_timers();
  EXPECT_EQ(executor_.threads_started(), 1u) << "the loop went on without the whole-device job\n" << logs_.text();
  const std::string said = held_at_claim
                               ? "remote job pass holds before its job is claimed; the jobs after it wait job=(not claimed yet)"
                               : fmt::format("remote job acts on the whole device; the jobs after it wait until it ends "
                                             "job=w ({})",
                                             kind);
  EXPECT_EQ(logs_.count(said), 1u) << logs_.text();
  {
    std::lock_guard lock(jobs_.mu);
    EXPECT_EQ(jobs_.claimed, std::vector<std::string>{"w"});
  }
  EXPECT_EQ(reported("p"), 0u) << logs_.text();
  jobs_.release();
  ASSERT_TRUE(jobs_.wait_for([&] { return jobs_.ran.size() == 2; })) << logs_.text();
  for (int i = 0; i < 2000 && !(reported("p") && !loop.running()); ++i) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(jobs_.mu);
    EXPECT_EQ(jobs_.passes, (std::vector<std::string>{"claimed w", "ended w", "claimed p", "ended p"}));
  }
  EXPECT_EQ(reported("w"), 1u) << logs_.text();
  EXPECT_EQ(reported("p"), 1u) << logs_.text();
  EXPECT_FALSE(loop.running());
}

INSTANTIATE_TEST_SUITE_P(EachWholeDeviceKind, WholeDeviceHoldTest,
                         ::testing::Combine(::testing::Values("factory-reset-device", "apply-updates", "reboot-device",
                                                              "restart-daemon", "runtime-cleanup"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param)) +
                                              (std::get<1>(info.param) ? "_HeldAtClaim" : "_HeldRunning");
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace velk::daemon::core
