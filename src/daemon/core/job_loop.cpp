#include "daemon/core/job_loop.h"

#include <mutex>

#include "daemon/core/loop_events.h"
#include "daemon/core/task_adapters.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::core {

namespace log = foundation::log;

struct JobLoop::State {
  State(foundation::RuntimeDaemonConfig c, Subsystems s, TaskExecutor& e)
      : config(std::move(c)), subsystems(std::move(s)), executor(e) {}
  const foundation::RuntimeDaemonConfig config;
  const Subsystems subsystems;
  TaskExecutor& executor;

  mutable std::mutex mu;
  RuntimeHealthSnapshot latest;
  bool running = false;
  bool woken = false;  // a wake the loop has not claimed for yet

  RuntimeHealthSnapshot latest_snapshot() const {
    std::lock_guard lock(mu);
    return latest;
  }
};

namespace {

// Claims and runs jobs until none is left or a pass fails; then again while a wake came meanwhile.
void run_jobs(const std::shared_ptr<JobLoop::State>& state) {
  while (true) {
    {
      std::lock_guard lock(state->mu);
      if (!state->woken) {
        state->running = false;
        return;
      }
      state->woken = false;
    }
    while (true) {
      auto job = process_cloud_job_once_here(state->config, state->latest_snapshot(), state->subsystems);
      if (!job) {
        log_warning_with_error("failed to execute a queued velk Cloud remote job; draining remaining", job.error());
        break;
      }
      if (!*job) break;
      log_job_outcome(**job);
    }
  }
}

}  // namespace

JobLoop::JobLoop(foundation::RuntimeDaemonConfig config, Subsystems subsystems, TaskExecutor& executor)
    : state_(std::make_shared<State>(std::move(config), std::move(subsystems), executor)) {}

void JobLoop::wake(RuntimeHealthSnapshot snapshot) {
  {
    std::lock_guard lock(state_->mu);
    state_->latest = std::move(snapshot);
    state_->woken = true;
    if (state_->running) return;
    state_->running = true;
  }
  try {
    state_->executor.spawn_blocking([state = state_] {
      try {
        run_jobs(state);
      } catch (...) {
        std::lock_guard lock(state->mu);
        state->running = false;
        log::warn("remote job loop ended abnormally", {{"error", join_failure_text(std::current_exception())}});
      }
    });
  } catch (...) {
    // No thread to be had: the jobs wait for the next sync's wake.
    {
      std::lock_guard lock(state_->mu);
      state_->running = false;
    }
    log::warn("remote job loop left for the next sync; no thread to run it on",
              {{"error", join_failure_text(std::current_exception())}});
  }
}

bool JobLoop::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace velk::daemon::core
