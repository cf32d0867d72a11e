#pragma once
// Subsystems for the core tests that do nothing: an empty snapshot, no recovery, no sync, job or
// turn outcome, bridge passes that succeed at once and handoffs that succeed. Tests replace the
// operations they watch.

#include <optional>

#include "daemon/core/subsystems.h"

namespace velk::daemon::core::test {

inline Subsystems quiet_subsystems() {
  Subsystems s;
  s.record_health_snapshot = [](const foundation::RuntimeDaemonConfig&) -> Result<RuntimeHealthSnapshot> {
    return RuntimeHealthSnapshot{};
  };
  s.collect_health_snapshot = s.record_health_snapshot;
  s.attempt_auto_recovery = [](const foundation::RuntimeDaemonConfig&, const RuntimeHealthSnapshot&,
                               RecoveryAttempts&) { return AutoRecoveryOutcome{}; };
  s.sync_cloud_bridge_blocking = [](SyncPassInputs) -> Result<std::optional<CloudSyncOutcome>> {
    return std::nullopt;
  };
  s.process_cloud_job_once_blocking = [](JobPassInputs) -> Result<std::optional<CloudJobOutcome>> {
    return std::nullopt;
  };
  s.process_cloud_gateway_turn_once_blocking =
      [](GatewayTurnPassInputs) -> Result<std::optional<CloudGatewayTurnOutcome>> { return std::nullopt; };
  s.make_shell_bridge_pass = [](foundation::RuntimeDaemonConfig, TaskExecutor&) -> BridgePass {
    return [] { return Status{}; };
  };
  s.make_file_bridge_pass = [](foundation::RuntimeDaemonConfig) -> BridgePass { return [] { return Status{}; }; };
  s.bootstrap_published_application_tunnels = [](foundation::CloudSyncConfig) {};
  s.complete_service_update_handoff = [](ServiceUpdateHandoff) { return Status{}; };
  s.complete_runtime_cleanup_handoff = [](RuntimeCleanupHandoff) { return Status{}; };
  return s;
}

}  // namespace velk::daemon::core::test
