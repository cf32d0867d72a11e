#include "daemon/health/network_checks.h"

#include <cerrno>
#include <cstdint>
#include <limits>

#include "common/file_reader.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/health/tcp_probe.h"
#include "daemon/health/text_fields.h"

namespace velk::daemon::health {
namespace {

bool network_is_judged(const BootstrapRuntimeSnapshot& bootstrap) {
  if (!bootstrap.state_present) return false;
  return bootstrap.setup_complete == true || bootstrap.provisioning == common::ProvisioningStage::Connected;
}

}  // namespace

std::optional<std::string> parse_default_route_interface(std::string_view route_table) {
  const auto lines = foundation::split_lines(route_table);
  std::optional<std::string_view> best;
  std::uint32_t best_metric = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto pieces = split_whitespace(lines[i]);
    if (pieces.size() < 7 || pieces[1] != "00000000") continue;
    const auto flags = parse_unsigned_hex_u32(pieces[3]);
    if (!flags || (*flags & 1u) == 0) continue;
    const std::uint32_t metric = parse_unsigned_decimal_u32(pieces[6]).value_or(std::numeric_limits<std::uint32_t>::max());
    if (!best || metric < best_metric) {
      best = pieces[0];
      best_metric = metric;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

foundation::Result<std::optional<std::string>> read_link_state(std::string_view interface) {
  const auto path = foundation::system_path("/sys/class/net") / std::string(interface) / "operstate";
  auto text = common::read_utf8_file(path);
  if (!text) {
    if (text.error().error_number == ENOENT) return std::optional<std::string>{};
    return foundation::fail(foundation::DaemonError::io_text(std::move(text.error().text)));
  }
  return std::optional<std::string>(std::string(trim_ascii_space(*text)));
}

std::vector<std::string> network_warnings(const BootstrapRuntimeSnapshot& bootstrap,
                                          const std::optional<std::string>& default_route_interface,
                                          const std::optional<std::string>& link_state,
                                          const std::optional<std::string>& probe_target,
                                          const std::optional<NetworkReachability>& reachability) {
  std::vector<std::string> warnings;
  if (!network_is_judged(bootstrap)) return warnings;
  if (!default_route_interface) warnings.emplace_back("default route is unavailable.");
  if (link_state && *link_state != "up" && *link_state != "unknown")
    warnings.push_back("default route interface reported '" + *link_state + "' instead of an active link state.");
  if (probe_target && reachability && !reachability->ok)
    warnings.push_back("network reachability probe to " + *probe_target + " failed.");
  return warnings;
}

NetworkSnapshot collect_network_snapshot(const foundation::RuntimeDaemonConfig& config,
                                         const BootstrapRuntimeSnapshot& bootstrap) {
  NetworkSnapshot network;
  if (auto table = common::read_utf8_file(foundation::system_path("/proc/net/route"))) {
    network.default_route_interface = parse_default_route_interface(*table);
    if (network.default_route_interface) {
      auto link = read_link_state(*network.default_route_interface);
      if (link) network.link_state = std::move(*link);
    }
  }
  if (config.network_probe_target) {
    network.probe_target = config.network_probe_target;
    network.reachability = probe_tcp_target(*config.network_probe_target, config.network_probe_timeout);
  }
  network.warnings = network_warnings(bootstrap, network.default_route_interface, network.link_state,
                                      network.probe_target, network.reachability);
  return network;
}

}  // namespace velk::daemon::health
