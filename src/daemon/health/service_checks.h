#pragma once
// Asks systemd about each monitored unit and turns the answers into one entry per unit.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"

namespace velk::daemon::health {

// One systemctl run (foundation::run_systemctl): its answer whatever the exit status, or the
// failure when the program could not be started or awaited or ran past its time limit.
using SystemctlAnswer = foundation::CommandText;

// The answer as the record shows it: an empty answer is "unknown".
std::string command_result_text(const SystemctlAnswer& answer);

// The entry from the answers to "is-active", "is-enabled" and "show ... --property=ConditionResult".
ServiceHealth derive_service_health(const foundation::ServiceMonitor& monitor, const SystemctlAnswer& is_active,
                                    const SystemctlAnswer& is_enabled, const SystemctlAnswer& condition);

// Three queries for one unit, one after the other.
ServiceHealth collect_single_service_health(const std::string& systemctl, const foundation::ServiceMonitor& monitor);

// One entry per monitor, in order; units are never queried at the same time.
std::vector<ServiceHealth> collect_service_health(const std::string& systemctl,
                                                  const std::vector<foundation::ServiceMonitor>& monitors);

}  // namespace velk::daemon::health
