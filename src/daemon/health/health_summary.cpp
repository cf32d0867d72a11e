#include "daemon/health/health_summary.h"

#include <algorithm>

namespace velk::daemon::health {

std::pair<RuntimeOverall, std::vector<std::string>> summarize_health(const BootstrapRuntimeSnapshot& bootstrap,
                                                                     const std::vector<ServiceHealth>& services,
                                                                     const ResourceSnapshot& resources,
                                                                     const NetworkSnapshot& network,
                                                                     const RuntimeArtifactsSnapshot& artifacts) {
  const bool required_failing =
      std::any_of(services.begin(), services.end(), [](const ServiceHealth& s) { return s.required && !s.ok; });
  const bool optional_failing =
      std::any_of(services.begin(), services.end(), [](const ServiceHealth& s) { return !s.required && !s.ok; });
  const bool any_warning =
      !resources.warnings.empty() || !network.warnings.empty() || !artifacts.warnings.empty();

  RuntimeOverall overall = RuntimeOverall::Healthy;
  if (!bootstrap.state_present || required_failing) overall = RuntimeOverall::Critical;
  else if (optional_failing || any_warning) overall = RuntimeOverall::Degraded;

  std::vector<std::string> hints;
  if (!bootstrap.state_present)
    hints.emplace_back("bootstrap state is missing; reset BLE onboarding or restore device state");
  for (const ServiceHealth& service : services) {
    if (service.ok) continue;
    if (service.auto_recover)
      hints.push_back(service.unit +
                      " is unhealthy; the daemon loop can attempt bounded auto-recovery, then inspect it with "
                      "journalctl if it stays unhealthy");
    else
      hints.push_back("inspect " + service.unit + " with journalctl and restart only through allowlisted recovery actions");
  }
  for (const auto* warnings : {&resources.warnings, &network.warnings, &artifacts.warnings})
    hints.insert(hints.end(), warnings->begin(), warnings->end());
  return {overall, std::move(hints)};
}

}  // namespace velk::daemon::health
