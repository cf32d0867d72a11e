#pragma once
// The daemon's task pool: worker threads (one per core) serving timers and asynchronous work, and
// a blocking pool that grows on demand, so that a gateway-turn pass that blocks for minutes never
// holds up a sync, a job pass or a bridge call.

#include <chrono>
#include <cstddef>
#include <memory>

#include "daemon/core/task_executor.h"

namespace velk::daemon::core {

class TaskPool final : public TaskExecutor {
 public:
  // How long shut_down waits by default for blocking work that is still running.
  static constexpr std::chrono::seconds kShutdownBound{5};

  // Throws std::system_error when a thread cannot be started.
  explicit TaskPool(std::size_t worker_threads);
  ~TaskPool() override;  // shut_down(kShutdownBound)
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // One worker per core (at least one).
  static std::size_t default_worker_threads();

  void spawn_blocking(std::function<void()> work) override;
  void run_blocking(std::function<void()> work) override;
  void schedule_after(std::chrono::milliseconds delay, std::function<void()> work) override;

  // Stops the workers, drops queued blocking work, ends the idle pool threads and joins every
  // thread, waiting up to `bound` for blocking work still running. Returns false when some was
  // still running then: its threads are left to finish on their own, and the process must not
  // run its exit handlers under them (a pool thread may still be using OpenSSL, which the exit
  // handlers tear down). Later calls do nothing and return the first call's answer.
  bool shut_down(std::chrono::milliseconds bound);

  std::size_t worker_threads() const;
  // Threads of the blocking pool alive now (idle ones included).
  std::size_t blocking_threads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::daemon::core
