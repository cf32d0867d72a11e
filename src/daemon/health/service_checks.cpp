#include "daemon/health/service_checks.h"

#include <algorithm>
#include <cctype>

#include "daemon/health/text_fields.h"

namespace velk::daemon::health {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string command_result_text(const SystemctlAnswer& answer) {
  if (!answer) return answer.error().to_string();
  if (answer->empty()) return "unknown";
  return *answer;
}

ServiceHealth derive_service_health(const foundation::ServiceMonitor& monitor, const SystemctlAnswer& is_active,
                                    const SystemctlAnswer& is_enabled, const SystemctlAnswer& condition) {
  const bool active = is_active && *is_active == "active";
  std::string active_state = command_result_text(is_active);
  std::string enabled_state = command_result_text(is_enabled);

  const bool not_installed = contains(enabled_state, "not-found") || contains(enabled_state, "not loaded") ||
                             contains(active_state, "not loaded") || contains(active_state, "not-found") ||
                             contains(active_state, "No such file or directory");
  const bool switched_off =
      equals_ignoring_ascii_case(enabled_state, "masked") || equals_ignoring_ascii_case(enabled_state, "disabled");
  const bool skipped = condition && contains(trim_ascii_space(*condition), "ConditionResult=no");
  const bool excused = not_installed || switched_off || skipped;

  std::string detail;
  if (active) detail = monitor.label + " is active.";
  else if (not_installed) detail = monitor.label + " is not installed on this host.";
  else if (switched_off) detail = monitor.label + " is intentionally disabled (on-demand).";
  else if (skipped) detail = monitor.label + " is conditionally skipped by systemd (Condition*= evaluated false).";
  else if (monitor.required) detail = monitor.label + " is required but reported '" + active_state + "'.";
  else detail = monitor.label + " reported '" + active_state + "'.";

  return ServiceHealth{.unit = monitor.unit,
                       .label = monitor.label,
                       .required = monitor.required && !excused,
                       .auto_recover = monitor.auto_recover && !excused,
                       .active_state = std::move(active_state),
                       .enabled_state = std::move(enabled_state),
                       .ok = active || excused,
                       .detail = std::move(detail)};
}

}  // namespace velk::daemon::health

namespace velk::daemon::health {

ServiceHealth collect_single_service_health(const std::string& systemctl, const foundation::ServiceMonitor& monitor) {
  const SystemctlAnswer is_active = foundation::run_systemctl(systemctl, {"is-active", monitor.unit});
  const SystemctlAnswer is_enabled = foundation::run_systemctl(systemctl, {"is-enabled", monitor.unit});
  const SystemctlAnswer condition =
      foundation::run_systemctl(systemctl, {"show", monitor.unit, "--property=ConditionResult"});
  return derive_service_health(monitor, is_active, is_enabled, condition);
}

std::vector<ServiceHealth> collect_service_health(const std::string& systemctl,
                                                  const std::vector<foundation::ServiceMonitor>& monitors) {
  std::vector<ServiceHealth> services;
  services.reserve(monitors.size());
  for (const auto& monitor : monitors) services.push_back(collect_single_service_health(systemctl, monitor));
  return services;
}

}  // namespace velk::daemon::health
