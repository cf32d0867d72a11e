#pragma once
// Where the loop's work runs: the blocking pool and the task pool's timers. The daemon uses
// TaskPool; tests drive a manual executor so that nothing waits on real time.

#include <chrono>
#include <functional>

namespace velk::daemon::core {

class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  // Starts `work` on the blocking pool and returns at once.
  virtual void spawn_blocking(std::function<void()> work) = 0;
  // Runs `work` on the blocking pool and returns when it has finished.
  virtual void run_blocking(std::function<void()> work) = 0;
  // Calls `work` once `delay` has passed, without holding a thread meanwhile.
  virtual void schedule_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

}  // namespace velk::daemon::core
