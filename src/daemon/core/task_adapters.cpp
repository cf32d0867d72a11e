#include "daemon/core/task_adapters.h"

#include <fmt/format.h>

#include "daemon/core/loop_events.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::core {

using foundation::DaemonError;
using foundation::RuntimeDaemonConfig;

namespace {

// Runs `pass` on the blocking pool and waits, or on this thread without an executor; an escaped
// exception becomes `join_error_format`.
template <class R, class Pass>
R run_pass_blocking(TaskExecutor* executor, Pass pass, std::string_view join_error_format) {
  std::optional<R> result;
  std::exception_ptr failure;
  const auto body = [&] {
    try {
      result.emplace(pass());
    } catch (...) {
      failure = std::current_exception();
    }
  };
  try {
    if (executor != nullptr) {
      executor->run_blocking(body);
    } else {
      body();
    }
  } catch (...) {
    failure = std::current_exception();  // the pool could not run it at all
  }
  if (result) return std::move(*result);
  const std::string why = failure ? join_failure_text(failure) : std::string("task was cancelled");
  return std::unexpected(DaemonError::message(fmt::format(fmt::runtime(join_error_format), why)));
}

}  // namespace

std::string join_failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) return "task was cancelled";
    return fmt::format("task failed: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
    return "task panicked";
  }
}

Result<std::optional<CloudSyncOutcome>> sync_cloud_bridge(const RuntimeDaemonConfig& config,
                                                          const RuntimeHealthSnapshot& snapshot,
                                                          const Subsystems& subsystems, TaskExecutor& executor) {
  if (!config.cloud) return std::nullopt;
  SyncPassInputs inputs = sync_pass_inputs(config, snapshot);
  return run_pass_blocking<Result<std::optional<CloudSyncOutcome>>>(
      &executor, [&] { return subsystems.sync_cloud_bridge_blocking(std::move(inputs)); },
      "cloud sync task join error: {}");
}

namespace {

Result<std::optional<CloudJobOutcome>> run_job_pass(const RuntimeDaemonConfig& config,
                                                    const RuntimeHealthSnapshot& snapshot,
                                                    const Subsystems& subsystems, TaskExecutor* executor,
                                                    std::function<void(const reports::CloudRemoteJob&)> on_claimed) {
  if (!config.cloud) return std::nullopt;
  JobPassInputs inputs = job_pass_inputs(config, snapshot);
  inputs.on_claimed = std::move(on_claimed);
  return run_pass_blocking<Result<std::optional<CloudJobOutcome>>>(
      executor, [&] { return subsystems.process_cloud_job_once_blocking(std::move(inputs)); },
      "cloud job task join error: {}");
}

}  // namespace

Result<std::optional<CloudJobOutcome>> process_cloud_job_once(const RuntimeDaemonConfig& config,
                                                              const RuntimeHealthSnapshot& snapshot,
                                                              const Subsystems& subsystems, TaskExecutor& executor) {
  return run_job_pass(config, snapshot, subsystems, &executor, {});
}

Result<std::optional<CloudJobOutcome>> process_cloud_job_once_here(
    const RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot, const Subsystems& subsystems,
    std::function<void(const reports::CloudRemoteJob&)> on_claimed) {
  return run_job_pass(config, snapshot, subsystems, nullptr, std::move(on_claimed));
}

bool GatewayTurnTask::finished() const {
  return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

GatewayTurnResult GatewayTurnTask::take() { return result_.get(); }

GatewayTurnTask spawn_gateway_turn_task(const RuntimeDaemonConfig& config, const Subsystems& subsystems,
                                        TaskExecutor& executor) {
  auto promise = std::make_shared<std::promise<GatewayTurnResult>>();
  GatewayTurnTask task(promise->get_future());
  if (!config.cloud) {
    promise->set_value(std::nullopt);
    return task;
  }
  GatewayTurnPassInputs inputs = gateway_turn_pass_inputs(config);
  try {
    executor.spawn_blocking(
        [promise, inputs = std::move(inputs), pass = subsystems.process_cloud_gateway_turn_once_blocking] {
          try {
            promise->set_value(pass(inputs));
          } catch (...) {
            promise->set_value(std::unexpected(DaemonError::message(
                fmt::format("gateway turn task join error: {}", join_failure_text(std::current_exception())))));
          }
        });
  } catch (...) {
    // Not started: once the last promise is gone the handle reports a lost task.
  }
  return task;
}

void drain_finished_gateway_turn_task(std::optional<GatewayTurnTask>& slot) {
  if (!slot || !slot->finished()) return;
  GatewayTurnTask task = std::move(*slot);
  slot.reset();
  try {
    auto result = task.take();
    if (!result) {
      log_warning_with_error("failed to execute a queued velk Cloud gateway turn; draining remaining", result.error());
    } else if (*result) {
      log_turn_outcome(**result);
    }
  } catch (...) {
    foundation::log::warn("gateway turn worker task join error",
                          {{"error", join_failure_text(std::current_exception())}});
  }
}

}  // namespace velk::daemon::core
