#pragma once
// Hand-offs of blocking passes to the blocking pool. An exception escaping a pass is that pass's
// join failure, reported as the adapter's error, never thrown on.

#include <functional>
#include <future>
#include <optional>

#include "daemon/core/subsystems.h"
#include "daemon/core/task_executor.h"

namespace velk::daemon::core {

// No cloud: no outcome. Otherwise one sync pass; a join failure gives
// "cloud sync task join error: {}".
Result<std::optional<CloudSyncOutcome>> sync_cloud_bridge(const foundation::RuntimeDaemonConfig& config,
                                                          const RuntimeHealthSnapshot& snapshot,
                                                          const Subsystems& subsystems, TaskExecutor& executor);

// No cloud: no outcome. Otherwise one job pass; a join failure gives "cloud job task join error: {}".
Result<std::optional<CloudJobOutcome>> process_cloud_job_once(const foundation::RuntimeDaemonConfig& config,
                                                              const RuntimeHealthSnapshot& snapshot,
                                                              const Subsystems& subsystems, TaskExecutor& executor);

// The same on the calling thread, a blocking one; `on_claimed` is told of the job claimed.
Result<std::optional<CloudJobOutcome>> process_cloud_job_once_here(
    const foundation::RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot, const Subsystems& subsystems,
    std::function<void(const reports::CloudRemoteJob&)> on_claimed = {});

using GatewayTurnResult = Result<std::optional<CloudGatewayTurnOutcome>>;

// The handle of the one gateway-turn task in flight.
class GatewayTurnTask {
 public:
  explicit GatewayTurnTask(std::future<GatewayTurnResult> result) : result_(std::move(result)) {}
  bool finished() const;
  // The task's result; throws when the task was lost (its join failure). Call once, when finished.
  GatewayTurnResult take();

 private:
  std::future<GatewayTurnResult> result_;
};

// Starts one gateway-turn pass on the blocking pool with copies of what it needs; a join failure
// of the pass gives "gateway turn task join error: {}".
GatewayTurnTask spawn_gateway_turn_task(const foundation::RuntimeDaemonConfig& config, const Subsystems& subsystems,
                                        TaskExecutor& executor);

// Empties the slot and logs the result when its task has finished; leaves a running task alone.
void drain_finished_gateway_turn_task(std::optional<GatewayTurnTask>& slot);

// The text of a join failure: what the escaped exception said.
std::string join_failure_text(std::exception_ptr failure);

}  // namespace velk::daemon::core
