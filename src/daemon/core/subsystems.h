#pragma once
// The operations of the other subsystems that start-up and the work loop call. Each is a plain
// function object, so a subsystem offers its own functions and never includes core; the wiring in
// subsystems.cpp binds them, and tests bind fakes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/gateway/turn_pass.h"
#include "daemon/health/auto_recovery.h"
#include "daemon/health/health_records.h"
#include "daemon/jobs/job_pass.h"
#include "daemon/sync/sync_pass.h"
#include "daemon/core/task_executor.h"

namespace velk::daemon::core {

using foundation::Result;
using foundation::Status;

// The records of the passes and outcomes are declared by the subsystems that own them.
using RuntimeHealthSnapshot = health::RuntimeHealthSnapshot;
using AutoRecoveryOutcome = health::AutoRecoveryOutcome;
using SyncPassInputs = sync::SyncPassInputs;
using CloudSyncOutcome = sync::CloudSyncOutcome;
using JobPassInputs = jobs::JobPassInputs;
using CloudJobOutcome = jobs::CloudJobOutcome;
using GatewayTurnPassInputs = gateway::GatewayTurnPassInputs;
using CloudGatewayTurnOutcome = gateway::CloudGatewayTurnOutcome;

// Service unit -> Unix seconds of the last recovery attempt; owned by the work loop.
using RecoveryAttempts = health::RecoveryCooldowns;

// The inputs of each blocking pass, taken from the configuration; `config.cloud` must be set.
SyncPassInputs sync_pass_inputs(const foundation::RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot);
JobPassInputs job_pass_inputs(const foundation::RuntimeDaemonConfig& config, const RuntimeHealthSnapshot& snapshot);
GatewayTurnPassInputs gateway_turn_pass_inputs(const foundation::RuntimeDaemonConfig& config);

// The snapshot's overall state in its debug form ("Healthy", ...), as the single pass logs it.
std::string overall_debug_form(const RuntimeHealthSnapshot& snapshot);

struct ServiceUpdateHandoff {
  std::string systemctl_bin;
  std::string unit;
  std::filesystem::path target;
  std::filesystem::path backup;
};

struct RuntimeCleanupHandoff {
  std::string systemctl_bin;
  std::filesystem::path history_path;
  std::filesystem::path update_status_path;
  std::filesystem::path setup_root;
};

// One bridge pass. A bridge task makes its pass once (it may keep state, such as the shell
// sessions, between passes) and then runs it again and again.
using BridgePass = std::function<Status()>;

struct Subsystems {
  // Health: record to the history / collect live; both run in the loop itself.
  std::function<Result<RuntimeHealthSnapshot>(const foundation::RuntimeDaemonConfig&)> record_health_snapshot;
  std::function<Result<RuntimeHealthSnapshot>(const foundation::RuntimeDaemonConfig&)> collect_health_snapshot;
  std::function<AutoRecoveryOutcome(const foundation::RuntimeDaemonConfig&, const RuntimeHealthSnapshot&,
                                    RecoveryAttempts&)>
      attempt_auto_recovery;

  // Blocking passes, run on the blocking pool. No value: nothing to do (setup gate closed, no work).
  std::function<Result<std::optional<CloudSyncOutcome>>(SyncPassInputs)> sync_cloud_bridge_blocking;
  std::function<Result<std::optional<CloudJobOutcome>>(JobPassInputs)> process_cloud_job_once_blocking;
  std::function<Result<std::optional<CloudGatewayTurnOutcome>>(GatewayTurnPassInputs)>
      process_cloud_gateway_turn_once_blocking;

  // The bridge tasks' passes, each made from the task's own configuration copy. The shell bridge
  // also starts blocking tasks of its own (its output readers) on the executor.
  std::function<BridgePass(foundation::RuntimeDaemonConfig, TaskExecutor&)> make_shell_bridge_pass;
  std::function<BridgePass(foundation::RuntimeDaemonConfig)> make_file_bridge_pass;

  // At start, before the first sync: the jobs an earlier run claimed and the cloud has no accepted
  // report of hold their applications until it has. Blocking, reports nothing; none skips it.
  std::function<void(foundation::CloudSyncConfig)> take_over_claimed_jobs;

  // Once per process after the first sync with an outcome; blocking, reports nothing.
  std::function<void(foundation::CloudSyncConfig)> bootstrap_published_application_tunnels;

  // The two delayed handoff modes; blocking.
  std::function<Status(ServiceUpdateHandoff)> complete_service_update_handoff;
  std::function<Status(RuntimeCleanupHandoff)> complete_runtime_cleanup_handoff;
};

// The daemon's own subsystems.
Subsystems built_in_subsystems();

}  // namespace velk::daemon::core
