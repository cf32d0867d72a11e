#pragma once
// The daemon's task pool: worker threads (one per core) serving timers and asynchronous work, and
// a blocking pool that grows on demand, so that a gateway-turn pass that blocks for minutes never
// holds up a sync, a job pass or a bridge call.

#include <cstddef>
#include <memory>

#include "daemon/core/task_executor.h"

namespace velk::daemon::core {

class TaskPool final : public TaskExecutor {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit TaskPool(std::size_t worker_threads);
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // One worker per core (at least one).
  static std::size_t default_worker_threads();

  void spawn_blocking(std::function<void()> work) override;
  void run_blocking(std::function<void()> work) override;
  void schedule_after(std::chrono::milliseconds delay, std::function<void()> work) override;

  std::size_t worker_threads() const;
  // Threads of the blocking pool alive now (idle ones included).
  std::size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::daemon::core
