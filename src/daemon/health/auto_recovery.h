#pragma once
// Restarts the monitored units that a snapshot shows as unhealthy, each at most once per
// cooldown window, holding the gateway back until setup is complete and leaving a unit that a
// running job holds (foundation/unit_holds.h) to that job.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"

namespace velk::daemon::health {

struct AutoRecoveryOutcome {
  std::vector<std::string> restarted_units;
  std::vector<std::string> skipped_details;
  std::vector<std::string> failed_details;
  bool operator==(const AutoRecoveryOutcome&) const = default;
};

// Unit name -> snapshot time of its last restart attempt. Owned by the work loop, in memory only.
using RecoveryCooldowns = std::map<std::string, std::uint64_t>;

inline constexpr const char* kGatewayUnit = "velk-ondrel-gateway.service";

// "Now" is the snapshot's time. Never fails; failures are listed in the outcome.
AutoRecoveryOutcome attempt_auto_recovery(const foundation::RuntimeDaemonConfig& config,
                                          const RuntimeHealthSnapshot& snapshot, RecoveryCooldowns& cooldowns);

}  // namespace velk::daemon::health
