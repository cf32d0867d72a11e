#include "daemon/updates/service_reloads.h"

#include <fmt/format.h>

#include "daemon/foundation/command_runner.h"

namespace velk::daemon::updates {

foundation::Status reload_and_verify_nginx(const std::string& systemctl) {
  static constexpr std::string_view kUnit = "nginx.service";
  VELK_TRY(foundation::run_systemctl_blocking(systemctl, {"reload", std::string(kUnit)}));
  const std::string state = VELK_TRY(foundation::run_systemctl_blocking(systemctl, {"is-active", std::string(kUnit)}));
  if (state != "active") return foundation::fail_message(fmt::format("{} reported '{}' instead of 'active' after reload", kUnit, state));
  return {};
}

foundation::Status reload_systemd_units(const std::string& systemctl) {
  VELK_TRY(foundation::run_systemctl_blocking(systemctl, {"daemon-reload"}));
  return {};
}

}  // namespace velk::daemon::updates
