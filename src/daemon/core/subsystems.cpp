// Wiring: which implementation serves each operation of the work loop and start-up, and what
// each blocking pass receives from the configuration.
#include "daemon/core/subsystems.h"

#include "daemon/apps/application_tunnels.h"
#include "daemon/bridges/file_bridge.h"
#include "daemon/bridges/shell_bridge.h"
#include "daemon/gateway/turn_pass.h"
#include "daemon/health/auto_recovery.h"
#include "daemon/health/health_history.h"
#include "daemon/health/health_snapshot.h"
#include "daemon/jobs/claimed_jobs.h"
#include "daemon/jobs/job_pass.h"
#include "daemon/jobs/runtime_cleanup.h"
#include "daemon/sync/sync_cycle.h"
#include "daemon/updates/service_update_handoff.h"

namespace velk::daemon::core {

std::string overall_debug_form(const RuntimeHealthSnapshot& snapshot) {
  return std::string(health::overall_debug_text(snapshot.overall));
}

SyncPassInputs sync_pass_inputs(const foundation::RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot) {
  return {.cloud = *config.cloud,
          .state_path = config.state_path,
          .setup_root = config.setup_root,
          .update_status_path = config.update_status_path,
          .snapshot = snapshot,
          .cli_executable_path = config.cli_executable_path};
}

JobPassInputs job_pass_inputs(const foundation::RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot) {
  return {.config = config, .cli_executable_path = foundation::cli_executable_path(), .snapshot = snapshot};
}

GatewayTurnPassInputs gateway_turn_pass_inputs(const foundation::RuntimeDaemonConfig& config) {
  return {.cloud = *config.cloud,
          .state_path = config.state_path,
          .setup_root = config.setup_root,
          .cli_executable_path = foundation::cli_executable_path(),
          .gateway_turn_timeout = config.gateway_turn_timeout};
}

Subsystems built_in_subsystems() {
  Subsystems s;
  s.record_health_snapshot = [](const foundation::RuntimeDaemonConfig& c) { return health::record_health_snapshot(c); };
  s.collect_health_snapshot = [](const foundation::RuntimeDaemonConfig& c) { return health::collect_health_snapshot(c); };
  s.attempt_auto_recovery = health::attempt_auto_recovery;
  // The sync re-publishes tunnels through the same operation as the loop: bind that one first.
  s.bootstrap_published_application_tunnels = [](foundation::CloudSyncConfig cloud) {
    apps::bootstrap_published_application_tunnels(cloud);
  };
  s.sync_cloud_bridge_blocking = [republish = s.bootstrap_published_application_tunnels](SyncPassInputs in) {
    return sync::sync_cloud_bridge_blocking(
        in, {.bootstrap_published_application_tunnels = republish,
             .settle_job_reports = [](const foundation::CloudSyncConfig& cloud) { jobs::settle_claimed_job_reports(cloud); }});
  };
  s.take_over_claimed_jobs = [](foundation::CloudSyncConfig cloud) { jobs::take_over_claimed_jobs(cloud); };
  s.process_cloud_job_once_blocking = [](JobPassInputs in) { return jobs::process_cloud_job_once_blocking(in); };
  s.make_file_bridge_pass = bridges::make_file_bridge_pass;
  s.process_cloud_gateway_turn_once_blocking = [](GatewayTurnPassInputs in) {
    return gateway::process_cloud_gateway_turn_once_blocking(in);
  };
  s.complete_service_update_handoff = [](ServiceUpdateHandoff h) {
    return updates::complete_service_update_handoff(
        {std::move(h.systemctl_bin), std::move(h.unit), std::move(h.target), std::move(h.backup)});
  };
  s.complete_runtime_cleanup_handoff = [](RuntimeCleanupHandoff h) {
    return jobs::complete_runtime_cleanup_handoff(
        {std::move(h.systemctl_bin), std::move(h.history_path), std::move(h.update_status_path), std::move(h.setup_root)});
  };
  s.make_shell_bridge_pass = [](foundation::RuntimeDaemonConfig config, TaskExecutor& executor) {
    return bridges::make_shell_bridge_pass(std::move(config), [&executor](std::function<void()> work) {
      executor.spawn_blocking(std::move(work));
    });
  };
  return s;
}

}  // namespace velk::daemon::core
