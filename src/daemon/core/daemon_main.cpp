#include "daemon/core/daemon_main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "daemon/core/loop_events.h"
#include "daemon/core/task_pool.h"
#include "daemon/core/task_adapters.h"
#include "daemon/core/work_loop.h"
#include "common/device_error.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/log.h"
#include "daemon/foundation/thread_name.h"
#include "daemon/foundation/version.h"

namespace velk::daemon::core {

namespace log = foundation::log;
using foundation::RuntimeDaemonConfig;

namespace {

std::expected<void, TopLevelError> run_service_update_handoff(const CliArgs& args, const RuntimeDaemonConfig& config,
                                                              const Subsystems& subsystems) {
  if (!args.service_update_handoff_unit) {
    return std::unexpected(TopLevelError::message("missing --service-update-handoff-unit"));
  }
  if (!args.service_update_handoff_target) {
    return std::unexpected(TopLevelError::message("missing --service-update-handoff-target"));
  }
  if (!args.service_update_handoff_backup) {
    return std::unexpected(TopLevelError::message("missing --service-update-handoff-backup"));
  }
  auto done = subsystems.complete_service_update_handoff({config.systemctl_bin, *args.service_update_handoff_unit,
                                                          *args.service_update_handoff_target,
                                                          *args.service_update_handoff_backup});
  if (!done) {
    return std::unexpected(TopLevelError::with_context("failed to complete delayed service-update handoff", done.error()));
  }
  return {};
}

std::expected<void, TopLevelError> run_runtime_cleanup_handoff(const RuntimeDaemonConfig& config,
                                                               const Subsystems& subsystems) {
  auto done = subsystems.complete_runtime_cleanup_handoff(
      {config.systemctl_bin, config.history_path, config.update_status_path, config.setup_root});
  if (!done) {
    return std::unexpected(TopLevelError::with_context("failed to complete delayed runtime-cleanup handoff", done.error()));
  }
  return {};
}

}  // namespace

void init_logging() {
  const char* filter = std::getenv(kLogFilterVariable);
  if (filter == nullptr) filter = std::getenv(kFallbackLogFilterVariable);
  if (!log::install_global_subscriber(filter)) {
    throw std::runtime_error("Unable to install global subscriber");
  }
}

std::string version_line() { return fmt::format("velk-daemon {}", foundation::kDaemonVersion); }

std::expected<void, TopLevelError> run_single_pass(const RuntimeDaemonConfig& config, const Subsystems& subsystems,
                                                   TaskExecutor& executor) {
  auto snapshot = subsystems.record_health_snapshot(config);
  if (!snapshot) {
    return std::unexpected(TopLevelError::with_context("failed to record runtime health snapshot", snapshot.error()));
  }
  auto sync = sync_cloud_bridge(config, *snapshot, subsystems, executor);
  if (!sync) {
    return std::unexpected(TopLevelError::with_context("failed to sync daemon runtime state to velk Cloud", sync.error()));
  }
  if (*sync) {
    log_sync_outcome("synced one daemon runtime snapshot to velk Cloud", **sync);
    if ((*sync)->queued_job_count != 0) {
      auto job = process_cloud_job_once(config, *snapshot, subsystems, executor);
      if (!job) {
        return std::unexpected(TopLevelError::with_context("failed to execute a queued velk Cloud remote job", job.error()));
      }
      if (*job) log_job_outcome(**job);
    }
  }
  log::info("recorded one runtime health snapshot", {{"overall", overall_debug_form(*snapshot)}});
  return {};
}

std::expected<void, TopLevelError> run_daemon(std::span<const std::string> args, const EnvLookup& env,
                                              const Subsystems& subsystems, TaskExecutor& executor,
                                              foundation::Clock& clock, const foundation::ServiceNotifier& notifier) {
  if (auto bad = first_non_utf8_argument(args)) {
    return std::unexpected(TopLevelError::message(fmt::format("command-line argument {} is not valid UTF-8", *bad)));
  }
  const CliArgs cli = CliArgs::parse(args, env);
  auto cloud = build_cloud_sync_config(cli);
  if (!cloud) return std::unexpected(TopLevelError::message(cloud.error().to_string()));
  const RuntimeDaemonConfig config = build_daemon_config(cli, std::move(*cloud));

  if (cli.service_update_handoff) return run_service_update_handoff(cli, config, subsystems);
  if (cli.runtime_cleanup_handoff) return run_runtime_cleanup_handoff(config, subsystems);
  if (config.cloud && subsystems.take_over_claimed_jobs) subsystems.take_over_claimed_jobs(*config.cloud);
  if (cli.once) return run_single_pass(config, subsystems, executor);
  WorkLoop loop(config, LoopTiming::from_args(cli), subsystems, executor, clock);
  loop.notify_through(notifier);
  loop.run_forever();
}

int daemon_main(int argc, char** argv) {
  // A reader of standard output that goes away must not end the daemon; children start with
  // every signal at its default again (run_child).
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Before any thread starts: it changes the environment.
  const foundation::ServiceNotifier notifier = foundation::ServiceNotifier::take_from_environment();
  // Acted on before anything else, so the update manager can read the version of any build.
  if (CliArgs::parse(args, [](std::string_view) { return std::nullopt; }).version) {
    std::fputs((version_line() + "\n").c_str(), stdout);
    return 0;
  }

  // Nothing can run without threads: said at once, naming the call, rather than as whatever a
  // thread start fails with later.
  if (const int refused = foundation::thread_start_refusal(); refused != 0) {
    std::fprintf(stderr, "Failed building the Runtime: clone3 is refused: %s; no thread can start\n",
                 common::os_error_text(refused).c_str());
    return 101;
  }
  std::unique_ptr<TaskPool> pool;
  try {
    pool = std::make_unique<TaskPool>(TaskPool::default_worker_threads());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  try {
    init_logging();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }

  auto result =
      run_daemon(args, process_environment(), built_in_subsystems(), *pool, foundation::current_clock(), notifier);
  const int status = result ? 0 : 1;
  if (!result) std::fputs(result.error().report().c_str(), stderr);
  if (!pool->shut_down(TaskPool::kShutdownBound)) {
    // Work still running may be inside OpenSSL, whose exit handlers would pull its state away.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace velk::daemon::core
