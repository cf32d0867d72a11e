#include "daemon/updates/update_components.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace velk::daemon::updates {
namespace {

constexpr std::array<std::pair<std::string_view, UpdateComponentKind>, 19> kComponents{{
    {"velk-daemon", UpdateComponentKind::Daemon},
    {"velk-ondrel-daemon", UpdateComponentKind::Daemon},
    {"velk-ondrel-daemon.service", UpdateComponentKind::Daemon},
    {"ondrel-agent", UpdateComponentKind::AgentRuntime},
    {"velk-ondrel-gateway", UpdateComponentKind::AgentRuntime},
    {"velk-local-api", UpdateComponentKind::LocalApi},
    {"velk-ondrel-local-api", UpdateComponentKind::LocalApi},
    {"velk-ondrel-local-api.service", UpdateComponentKind::LocalApi},
    {"velk-ble", UpdateComponentKind::Ble},
    {"velk-ondrel-ble", UpdateComponentKind::Ble},
    {"velk-ondrel-ble.service", UpdateComponentKind::Ble},
    {"local-discovery-helper", UpdateComponentKind::DiscoveryHelper},
    {"configure-local-discovery", UpdateComponentKind::DiscoveryHelper},
    {"configure_local_discovery.sh", UpdateComponentKind::DiscoveryHelper},
    {"setup-ui", UpdateComponentKind::SetupUi},
    {"velk-ondrel-setup-ui", UpdateComponentKind::SetupUi},
    {"setup-ui-nginx-config", UpdateComponentKind::SetupUiNginxConfig},
    {"velk-ondrel-setup-ui-nginx-config", UpdateComponentKind::SetupUiNginxConfig},
    {"device-service-units", UpdateComponentKind::ServiceUnits},
}};

}  // namespace

std::optional<UpdateComponentKind> update_component_kind(std::string_view name) {
  for (const auto& [known, kind] : kComponents) {
    if (known == name) return kind;
  }
  return std::nullopt;
}

std::string update_count_sentence(std::size_t available) {
  if (available == 0) return "No newer versions were advertised by the current update manifest.";
  if (available == 1) return "1 component update is available from the current update manifest.";
  return fmt::format("{} component updates are available from the current update manifest.", available);
}

}  // namespace velk::daemon::updates
