#pragma once
// The daemon's normal mode: a tick every few seconds runs health, recovery and the cloud sync,
// wakes the remote jobs' own loop and starts the single gateway-turn task; two bridge tasks run
// beside it. The tick waits on no job.

#include <atomic>
#include <cstdint>
#include <optional>

#include "daemon/core/daemon_config.h"
#include "daemon/core/job_loop.h"
#include "daemon/core/subsystems.h"
#include "daemon/core/task_adapters.h"
#include "daemon/core/task_executor.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/service_notify.h"

namespace velk::daemon::core {

inline constexpr std::chrono::milliseconds kBridgePause{250};

// Set once, after the first sync of the process that gave an outcome; never cleared.
std::atomic<bool>& tunnel_bootstrap_completed();

// What the tick tells the service manager: READY=1 once the first tick began, WATCHDOG=1 at half
// the watchdog's interval while the tick loop runs (a tick held up sends none), and the last
// tick's outcome as STATUS=.
class TickNotices {
 public:
  TickNotices(foundation::ServiceNotifier notifier, foundation::Clock& clock)
      : notifier_(std::move(notifier)), clock_(clock) {}

  void tick_began();
  void tick_ended(const std::string& outcome);
  // WATCHDOG=1 when half the watchdog's interval has passed since the last one.
  void alive();
  // How long the loop may sleep before it must say it is alive; none without a watchdog.
  std::optional<std::chrono::nanoseconds> ping_interval() const;

 private:
  foundation::ServiceNotifier notifier_;
  foundation::Clock& clock_;
  bool ready_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_ping_;
  std::string last_status_;
};

class WorkLoop {
 public:
  // `tunnel_flag` defaults to the process-wide tunnel_bootstrap_completed().
  WorkLoop(foundation::RuntimeDaemonConfig config, LoopTiming timing, Subsystems subsystems, TaskExecutor& executor,
           foundation::Clock& clock, std::atomic<bool>* tunnel_flag = nullptr);

  // The service manager to notify (none by default).
  void notify_through(foundation::ServiceNotifier notifier) { notices_.emplace(std::move(notifier), clock_); }

  // Logs the start and, with a cloud configuration, starts the two bridge tasks.
  void start();
  // One tick, its pause included.
  void tick();
  [[noreturn]] void run_forever();

  std::uint64_t tick_counter() const { return tick_counter_; }
  bool gateway_task_in_flight() const { return gateway_task_slot_.has_value(); }
  bool job_loop_running() const { return jobs_.running(); }
  const RecoveryAttempts& recovery_attempts() const { return recovery_attempts_; }

 private:
  // Runs the tick's steps; returns after the step that ends the tick's work, with its outcome.
  std::string tick_work();
  void pause();

  foundation::RuntimeDaemonConfig config_;
  LoopTiming timing_;
  Subsystems subsystems_;
  TaskExecutor& executor_;
  foundation::Clock& clock_;
  std::atomic<bool>& tunnel_flag_;
  std::uint64_t tick_counter_ = 0;
  std::optional<GatewayTurnTask> gateway_task_slot_;
  RecoveryAttempts recovery_attempts_;
  JobLoop jobs_;
  std::optional<TickNotices> notices_;
};

// A bridge task: its pass again and again, with kBridgePause after every pass, failed or not.
// `failure_message` is the warning logged for a failed pass.
void start_bridge_task(TaskExecutor& executor, BridgePass pass, std::string failure_message);

}  // namespace velk::daemon::core
