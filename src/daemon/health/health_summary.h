#pragma once
// Reduces the checks of one snapshot to an overall state and hints for the operator.

#include <string>
#include <utility>
#include <vector>

#include "daemon/health/health_records.h"

namespace velk::daemon::health {

std::pair<RuntimeOverall, std::vector<std::string>> summarize_health(const BootstrapRuntimeSnapshot& bootstrap,
                                                                     const std::vector<ServiceHealth>& services,
                                                                     const ResourceSnapshot& resources,
                                                                     const NetworkSnapshot& network,
                                                                     const RuntimeArtifactsSnapshot& artifacts);

}  // namespace velk::daemon::health
