#pragma once
// The records that the work loop receives from one subsystem and hands to another. Each alias
// names a stand-in below until the owning subsystem provides its own record with the same fields;
// then the alias points at that record (and subsystems.cpp wires the real operation).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/health/auto_recovery.h"
#include "daemon/health/health_records.h"
#include "daemon/sync/cloud_sync_outcome.h"

namespace velk::daemon::core {

namespace standin {

// Not collected: no health monitor is built into this daemon yet.
struct RuntimeHealthSnapshot {};

struct AutoRecoveryOutcome {
  std::vector<std::string> restarted_units;
  std::vector<std::string> skipped_details;
  std::vector<std::string> failed_details;
};

struct CloudJobOutcome {
  std::string job_id;
  std::string action_kind;
  std::string state;
  bool uploaded_support_bundle = false;
  bool queued_for_retry = false;
};

struct CloudGatewayTurnOutcome {
  std::string turn_id;
  std::string session_id;
  std::string state;
  std::uint64_t streamed_chunks = 0;
  bool queued_for_retry = false;
};

}  // namespace standin

using RuntimeHealthSnapshot = health::RuntimeHealthSnapshot;
using AutoRecoveryOutcome = health::AutoRecoveryOutcome;
using CloudSyncOutcome = sync::CloudSyncOutcome;
using CloudJobOutcome = standin::CloudJobOutcome;
using CloudGatewayTurnOutcome = standin::CloudGatewayTurnOutcome;

// Service unit -> Unix seconds of the last recovery attempt; owned by the work loop.
using RecoveryAttempts = std::map<std::string, std::uint64_t>;

// The snapshot's overall state in its debug form ("Healthy", ...), as the single pass logs it.
// Defined in subsystems.cpp beside the wiring, since it depends on the health record in use.
std::string overall_debug_form(const RuntimeHealthSnapshot& snapshot);

}  // namespace velk::daemon::core
