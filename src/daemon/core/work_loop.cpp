#include "daemon/core/work_loop.h"

#include <algorithm>

#include "common/redact.h"
#include "daemon/core/loop_events.h"
#include "daemon/foundation/error_debug_form.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/text.h"

namespace velk::daemon::core {

namespace log = foundation::log;
using foundation::DaemonError;

std::atomic<bool>& tunnel_bootstrap_completed() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

struct BridgeTask {
  TaskExecutor& executor;
  BridgePass pass;
  std::string failure_message;
};

void run_bridge_pass(std::shared_ptr<BridgeTask> task) {
  try {
    task->executor.spawn_blocking([task] {
      try {
        if (auto status = task->pass(); !status) log_warning_with_error(task->failure_message, status.error());
      } catch (...) {
        log::warn(task->failure_message, {{"error", join_failure_text(std::current_exception())}});
      }
      task->executor.schedule_after(kBridgePause, [task] { run_bridge_pass(task); });
    });
  } catch (...) {
    // The pool could not take the pass (no thread to be had): a failed pass, tried again after
    // the pause, so the bridge never stops for the life of the process.
    log::warn(task->failure_message, {{"error", join_failure_text(std::current_exception())}});
    task->executor.schedule_after(kBridgePause, [task] { run_bridge_pass(task); });
  }
}

}  // namespace

void start_bridge_task(TaskExecutor& executor, BridgePass pass, std::string failure_message) {
  run_bridge_pass(std::make_shared<BridgeTask>(BridgeTask{executor, std::move(pass), std::move(failure_message)}));
}

WorkLoop::WorkLoop(foundation::RuntimeDaemonConfig config, LoopTiming timing, Subsystems subsystems,
                   TaskExecutor& executor, foundation::Clock& clock, std::atomic<bool>* tunnel_flag)
    : config_(std::move(config)),
      timing_(timing),
      subsystems_(std::move(subsystems)),
      executor_(executor),
      clock_(clock),
      tunnel_flag_(tunnel_flag ? *tunnel_flag : tunnel_bootstrap_completed()),
      jobs_(config_, subsystems_, executor_) {}

void WorkLoop::start() {
  log::info("velk-daemon runtime health loop started (fast work-discovery mode)",
            {{"tick_interval_seconds", std::to_string(timing_.tick_interval.count())},
             {"health_write_cadence_seconds", std::to_string(timing_.health_write_cadence)},
             {"health_history_write_every_n_ticks", std::to_string(timing_.write_every_n_ticks)},
             {"history_path", config_.history_path.string()}});
  if (config_.cloud) {
    start_bridge_task(executor_, subsystems_.make_shell_bridge_pass(config_, executor_),
                      "failed to process velk Cloud browser shell bridge");
    start_bridge_task(executor_, subsystems_.make_file_bridge_pass(config_), "failed to process velk Cloud file bridge");
  }
}

void WorkLoop::run_forever() {
  start();
  while (true) tick();
}

void TickNotices::tick_began() {
  if (!ready_) {
    ready_ = true;
    notifier_.send("READY=1\nSTATUS=first tick running");
  }
  alive();
}

void TickNotices::tick_ended(const std::string& outcome) {
  // One line (a line break would start another assignment), short, and nothing that looks like a
  // secret: any account on the host reads it with `systemctl status`.
  std::string status = common::redact_secret_like_text(foundation::truncate_text(outcome, 200));
  std::ranges::replace(status, '\n', ' ');
  std::ranges::replace(status, '\r', ' ');
  if (status != last_status_) {
    last_status_ = status;
    notifier_.send("STATUS=" + status);
  }
  alive();
}

void TickNotices::alive() {
  const auto interval = ping_interval();
  if (!interval) return;
  const auto now = clock_.steady_now();
  if (last_ping_ && now - *last_ping_ < *interval) return;
  last_ping_ = now;
  notifier_.send("WATCHDOG=1");
}

std::optional<std::chrono::nanoseconds> TickNotices::ping_interval() const {
  if (!notifier_.watchdog()) return std::nullopt;
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(*notifier_.watchdog()) / 2,
                                            std::chrono::milliseconds(1));
}

void WorkLoop::tick() {
  if (notices_) notices_->tick_began();
  std::string outcome;
  try {
    outcome = tick_work();
  } catch (...) {
    // A step that throws must not end the loop; the next tick starts afresh.
    outcome = "tick ended abnormally: " + join_failure_text(std::current_exception());
    log::warn("work loop tick ended abnormally", {{"error", join_failure_text(std::current_exception())}});
  }
  if (notices_) notices_->tick_ended(outcome);
  pause();
}

void WorkLoop::pause() {
  ++tick_counter_;
  const auto slice = notices_ ? notices_->ping_interval() : std::nullopt;
  if (!slice) return clock_.sleep_for(timing_.tick_interval);
  // The loop is alive while it pauses: it says so at the watchdog's pace.
  for (std::chrono::nanoseconds left = timing_.tick_interval; left > std::chrono::nanoseconds::zero();) {
    const auto step = std::min(left, *slice);
    clock_.sleep_for(step);
    left -= step;
    notices_->alive();
  }
}

std::string WorkLoop::tick_work() {
  drain_finished_gateway_turn_task(gateway_task_slot_);
  // What the disk refused lately is written once its back-off has passed.
  foundation::retry_held_state_writes();

  const bool record = tick_counter_ % timing_.write_every_n_ticks == 0;
  auto snapshot = record ? subsystems_.record_health_snapshot(config_) : subsystems_.collect_health_snapshot(config_);
  if (!snapshot) {
    log_warning_with_error(record ? "failed to record runtime health snapshot" : "failed to collect live health snapshot",
                           snapshot.error());
    return "health snapshot failed: " + snapshot.error().to_string();
  }

  const auto recovery = subsystems_.attempt_auto_recovery(config_, *snapshot, recovery_attempts_);
  for (const auto& unit : recovery.restarted_units) {
    log::warn("daemon auto-recovered unhealthy service", {{"service_unit", unit}});
  }
  for (const auto& detail : recovery.failed_details) log::warn("daemon auto-recovery failed", {{"detail", detail}});
  for (const auto& detail : recovery.skipped_details) log::info("daemon auto-recovery skipped", {{"detail", detail}});

  const std::string health = "health " + std::string(health::overall_text(snapshot->overall));
  if (!config_.cloud) return health + "; no cloud configured";

  auto sync = sync_cloud_bridge(config_, *snapshot, subsystems_, executor_);
  if (!sync) {
    log_warning_with_error("failed to sync daemon runtime state to velk Cloud", sync.error());
    return health + "; cloud sync failed: " + sync.error().to_string();
  }
  if (!*sync) {
    // The setup gate is closed (onboarding, as after a factory reset): a pass then only finishes a
    // factory reset a stop cut off, whose report would have gone out while the onboarding is open.
    jobs_.wake(*snapshot);
    return health + "; cloud sync waits for setup or registration";
  }
  log_sync_outcome("synced daemon runtime state to velk Cloud", **sync);

  if (!tunnel_flag_.exchange(true)) {
    try {
      executor_.spawn_blocking([cloud = *config_.cloud, republish = subsystems_.bootstrap_published_application_tunnels] {
        try {
          republish(cloud);
        } catch (...) {
          log::warn("application tunnel re-publishing task ended abnormally",
                    {{"error", join_failure_text(std::current_exception())}});
        }
      });
    } catch (...) {
      // Still once per process; the jobs and the turn of this tick go on.
      log::warn("application tunnel re-publishing task ended abnormally",
                {{"error", join_failure_text(std::current_exception())}});
    }
  }

  // The jobs run on a loop of their own: the tick waits on none of them.
  jobs_.wake(*snapshot);

  if (!gateway_task_slot_) gateway_task_slot_.emplace(spawn_gateway_turn_task(config_, subsystems_, executor_));
  return health + "; synced with velk Cloud";
}

}  // namespace velk::daemon::core
