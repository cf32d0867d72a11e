#pragma once
// The components the update manager knows how to install, by their manifest names (exact bytes).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::daemon::updates {

enum class UpdateComponentKind { Daemon, AgentRuntime, LocalApi, Ble, DiscoveryHelper, SetupUi, SetupUiNginxConfig, ServiceUnits };

std::optional<UpdateComponentKind> update_component_kind(std::string_view name);

// "No newer versions were advertised by the current update manifest.", "1 component update is
// available ..." or "{n} component updates are available from the current update manifest.".
std::string update_count_sentence(std::size_t available);

}  // namespace velk::daemon::updates
