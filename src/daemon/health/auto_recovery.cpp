#include "daemon/health/auto_recovery.h"

#include <algorithm>

#include "daemon/foundation/service_restart.h"
#include "daemon/foundation/unit_holds.h"

namespace velk::daemon::health {

AutoRecoveryOutcome attempt_auto_recovery(const foundation::RuntimeDaemonConfig& config,
                                          const RuntimeHealthSnapshot& snapshot, RecoveryCooldowns& cooldowns) {
  AutoRecoveryOutcome outcome;
  const std::uint64_t now = snapshot.generated_at_unix;
  const auto cooldown = static_cast<std::uint64_t>(std::max<long long>(0, config.auto_recovery_cooldown.count()));
  // No bootstrap file means no completed setup.
  const bool setup_complete = snapshot.bootstrap.setup_complete.value_or(false);
  for (const ServiceHealth& service : snapshot.services) {
    if (service.ok || !service.auto_recover) continue;
    if (service.unit == kGatewayUnit && !setup_complete) {
      outcome.skipped_details.push_back(service.unit + " skipped auto-recovery because setup is not complete");
      continue;
    }
    if (const auto last = cooldowns.find(service.unit); last != cooldowns.end()) {
      const std::uint64_t elapsed = now >= last->second ? now - last->second : 0;
      if (elapsed < cooldown) {
        outcome.skipped_details.push_back(service.unit + " is still within the auto-recovery cooldown window");
        continue;
      }
    }
    // A unit a running job stops or replaces is that job's until it ends: said once per hold, and
    // no cooldown starts, so the recovery looks at it afresh once the job is done.
    auto turn = foundation::RecoveryTurn::take(service.unit);
    if (!turn) {
      if (turn.error().first_notice) {
        outcome.skipped_details.push_back(service.unit + " is left to the running job that holds it (" +
                                          turn.error().holder + ")");
      }
      continue;
    }
    cooldowns[service.unit] = now;
    if (auto restarted = foundation::restart_and_verify_service(config.systemctl_bin, service.unit))
      outcome.restarted_units.push_back(service.unit);
    else
      outcome.failed_details.push_back(service.unit + " auto-recovery failed: " + restarted.error().to_string());
  }
  return outcome;
}

}  // namespace velk::daemon::health
