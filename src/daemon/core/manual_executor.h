#pragma once
// A TaskExecutor for tests: blocking work waited for runs at once on the caller's thread; spawned
// work and timers wait until the test runs them, so a test decides when a task finishes.

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "daemon/core/task_executor.h"

namespace velk::daemon::core {

class ManualExecutor final : public TaskExecutor {
 public:
  void spawn_blocking(std::function<void()> work) override { spawned_.push_back(std::move(work)); }
  void run_blocking(std::function<void()> work) override { work(); }
  void schedule_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    delays_.push_back(delay);
    timers_.push_back(std::move(work));
  }

  // Runs the spawned work queued so far (not what it spawns in turn); returns how many ran.
  std::size_t run_spawned() { return run_queued(spawned_); }
  // Fires the timers set so far; returns how many fired.
  std::size_t fire_timers() { return run_queued(timers_); }
  // Drops the spawned work unrun, as a task pool that shuts down would.
  void drop_spawned() { spawned_.clear(); }

  std::size_t spawned_pending() const { return spawned_.size(); }
  std::size_t timers_pending() const { return timers_.size(); }
  // Every delay asked of schedule_after, in order.
  const std::vector<std::chrono::milliseconds>& delays() const { return delays_; }

 private:
  static std::size_t run_queued(std::deque<std::function<void()>>& queue) {
    std::deque<std::function<void()>> batch;
    batch.swap(queue);
    for (auto& work : batch) work();
    return batch.size();
  }

  std::deque<std::function<void()>> spawned_;
  std::deque<std::function<void()>> timers_;
  std::vector<std::chrono::milliseconds> delays_;
};

}  // namespace velk::daemon::core
