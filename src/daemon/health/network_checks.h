#pragma once
// The default route, its link state and the optional TCP probe, judged once setup has gone far
// enough for the network to matter.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"

namespace velk::daemon::health {

// The interface of the up default route with the lowest metric in a "/proc/net/route" text
// (the earliest line among equal metrics).
std::optional<std::string> parse_default_route_interface(std::string_view route_table);

// The interface's trimmed "operstate"; none when the file does not exist, else the read error (`Io`).
foundation::Result<std::optional<std::string>> read_link_state(std::string_view interface);

std::vector<std::string> network_warnings(const BootstrapRuntimeSnapshot& bootstrap,
                                          const std::optional<std::string>& default_route_interface,
                                          const std::optional<std::string>& link_state,
                                          const std::optional<std::string>& probe_target,
                                          const std::optional<NetworkReachability>& reachability);

// The route, its link, the probe when a target is configured, and the warnings.
NetworkSnapshot collect_network_snapshot(const foundation::RuntimeDaemonConfig& config,
                                         const BootstrapRuntimeSnapshot& bootstrap);

}  // namespace velk::daemon::health
