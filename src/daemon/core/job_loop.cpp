#include "daemon/core/job_loop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "daemon/core/loop_events.h"
#include "daemon/core/task_adapters.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::core {

namespace log = foundation::log;
using foundation::WaitClock;

namespace {

// How many jobs held past the limit may go on at once on threads of their own; with that many,
// the loop waits on the job it runs however long it holds.
constexpr std::size_t kMostHeldJobs = 2;
// How often the log says again which job holds, and for how long.
constexpr auto kHeldLogEvery = std::chrono::minutes(1);

// Jobs that stop, reset or replace what every other job runs on: such a job waits until no job
// held past the limit is still running, and is never set aside itself: the jobs after it wait for
// it however long it holds, as the jobs did when they all ran one at a time.
constexpr std::array<std::string_view, 5> kWholeDeviceKinds = {"factory-reset-device", "apply-updates",
                                                                "reboot-device", "restart-daemon", "runtime-cleanup"};

// One claim-run-report pass, as the loop and its watch see it.
struct Pass {
  WaitClock::time_point started = WaitClock::now();
  std::string job = "(not claimed yet)";  // "{id} ({kind})" once claimed
  bool claimed = false;
  bool whole_device = false;             // a job of kWholeDeviceKinds: never set aside
  bool waits_for_held = false;            // a whole-device job waiting for the held ones
  bool held = false;                      // set aside: it goes on alone, the loop goes on without it
  bool ended = false;
  std::optional<WaitClock::time_point> logged_at;

  std::string held_seconds(WaitClock::time_point now) const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
  }
};

}  // namespace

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
  std::shared_ptr<Pass> current;             // the pass the loop runs now
  std::vector<std::shared_ptr<Pass>> held;  // passes set aside, each on its own thread
  std::condition_variable held_ended;

  RuntimeHealthSnapshot latest_snapshot() const {
    std::lock_guard lock(mu);
    return latest;
  }
  std::chrono::milliseconds watch_every() const {
    return std::min<std::chrono::milliseconds>(config.job_hold_limit, kHeldLogEvery);
  }
};

namespace {

using StatePtr = std::shared_ptr<JobLoop::State>;

void run_jobs(const StatePtr& state);
void watch_after(const StatePtr& state, const std::shared_ptr<Pass>& pass, std::chrono::milliseconds delay);

// Starts a loop thread; throws when none can start.
void spawn_loop(const StatePtr& state) {
  state->executor.spawn_blocking([state] {
    try {
      run_jobs(state);
    } catch (...) {
      std::lock_guard lock(state->mu);
      state->running = false;
      log::warn("remote job loop ended abnormally", {{"error", join_failure_text(std::current_exception())}});
    }
  });
}

// Under mu: says that `pass` holds, at most once a minute.
void log_held(Pass& pass, std::string_view message, std::size_t held_count) {
  const auto now = WaitClock::now();
  if (pass.logged_at && now - *pass.logged_at < kHeldLogEvery) return;
  pass.logged_at = now;
  log::warn(message, {{"job", pass.job},
                      {"held_seconds", pass.held_seconds(now)},
                      {"held_jobs", std::to_string(held_count)}});
}

// Looks at `pass` once its limit passed and then every while: sets it aside (a new loop thread
// goes on with the jobs after it) while fewer than kMostHeldJobs are, and says that it holds. A
// pass is set aside only once it claimed a job that does not act on the whole device: until the
// claim the watch cannot know that it will not.
void watch(const StatePtr& state, const std::shared_ptr<Pass>& pass) {
  bool set_aside = false;
  {
    std::lock_guard lock(state->mu);
    if (pass->ended) return;
    const auto now = WaitClock::now();
    if (pass->held) {
      log_held(*pass, "remote job still held; it goes on on its own thread", state->held.size());
    } else if (pass->waits_for_held) {
      log_held(*pass, "remote job waits for the held jobs to end before it acts on the whole device",
               state->held.size());
    } else if (now - pass->started < state->config.job_hold_limit) {
      // Its limit counts afresh from the end of a wait for the held jobs.
    } else if (pass->whole_device) {
      log_held(*pass, "remote job acts on the whole device; the jobs after it wait until it ends", state->held.size());
    } else if (!pass->claimed) {
      log_held(*pass, "remote job pass holds before its job is claimed; the jobs after it wait", state->held.size());
    } else if (state->held.size() >= kMostHeldJobs) {
      log_held(*pass, "remote job held; the jobs after it wait, as the most held jobs already go on alone",
               state->held.size());
    } else {
      pass->held = true;
      state->held.push_back(pass);
      state->current.reset();
      state->woken = true;  // the new loop claims at once
      set_aside = true;
    }
  }
  if (set_aside) {
    bool started = true;
    std::string error;
    try {
      spawn_loop(state);
    } catch (...) {
      started = false;
      error = join_failure_text(std::current_exception());
    }
    std::lock_guard lock(state->mu);
    if (started) {
      if (!pass->logged_at) {
        pass->logged_at = WaitClock::now();
        log::warn("remote job held past its limit goes on alone; the jobs after it are claimed",
                  {{"job", pass->job},
                   {"held_seconds", pass->held_seconds(*pass->logged_at)},
                   {"held_jobs", std::to_string(state->held.size())}});
      }
    } else if (pass->ended) {
      // It ended meanwhile and its thread left as a held one's does: no loop runs now.
      state->running = false;
      log::warn("remote job loop left for the next sync; no thread to run it on", {{"error", error}});
      return;
    } else {
      pass->held = false;
      std::erase(state->held, pass);
      state->current = pass;
      log::warn("remote job held past its limit keeps holding the jobs after it; no thread to run them on",
                {{"job", pass->job}, {"error", error}});
    }
  }
  watch_after(state, pass, state->watch_every());
}

void watch_after(const StatePtr& state, const std::shared_ptr<Pass>& pass, std::chrono::milliseconds delay) {
  try {
    state->executor.schedule_after(delay, [state, pass] { watch(state, pass); });
  } catch (...) {
    const std::string error = join_failure_text(std::current_exception());
    std::lock_guard lock(state->mu);
    log::warn("remote job left unwatched; it holds the jobs after it until it ends", {{"job", pass->job}, {"error", error}});
  }
}

// On the pass's thread once it claimed `job`: names it, and holds a whole-device job until no
// held one is running.
void claimed(const StatePtr& state, Pass& pass, const reports::CloudRemoteJob& job) {
  std::unique_lock lock(state->mu);
  pass.job = fmt::format("{} ({})", job.id, job.action_kind);
  pass.claimed = true;
  pass.whole_device = std::ranges::find(kWholeDeviceKinds, job.action_kind) != kWholeDeviceKinds.end();
  if (!pass.whole_device || state->held.empty()) return;
  pass.waits_for_held = true;
  std::string holding;
  for (const auto& held : state->held) holding += (holding.empty() ? "" : ", ") + held->job;
  log::info("remote job waits for the held jobs to end before it acts on the whole device",
            {{"job", pass.job}, {"held", holding}});
  state->held_ended.wait(lock, [&] { return state->held.empty(); });
  pass.waits_for_held = false;
  pass.started = WaitClock::now();
}

// Whether `pass` was set aside: its thread is then no longer the loop's.
bool end_pass(const StatePtr& state, const std::shared_ptr<Pass>& pass) {
  std::lock_guard lock(state->mu);
  pass->ended = true;
  if (state->current == pass) state->current.reset();
  if (!pass->held) return false;
  std::erase(state->held, pass);
  state->held_ended.notify_all();
  return true;
}

// Claims and runs jobs until none is left or a pass fails; then again while a wake came meanwhile.
// A pass set aside ends its thread once it reported; the loop went on on another.
void run_jobs(const StatePtr& state) {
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
      auto pass = std::make_shared<Pass>();
      {
        std::lock_guard lock(state->mu);
        state->current = pass;
      }
      watch_after(state, pass, state->config.job_hold_limit);
      auto job = process_cloud_job_once_here(state->config, state->latest_snapshot(), state->subsystems,
                                             [state, &pass](const reports::CloudRemoteJob& claimed_job) {
                                               claimed(state, *pass, claimed_job);
                                             });
      const bool set_aside = end_pass(state, pass);
      if (!job) {
        log_warning_with_error(set_aside ? "failed to execute a held velk Cloud remote job"
                                         : "failed to execute a queued velk Cloud remote job; draining remaining",
                               job.error());
      } else if (*job) {
        log_job_outcome(**job);
      }
      if (set_aside) return;
      if (!job || !*job) break;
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
    spawn_loop(state_);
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
