#include "daemon/foundation/service_restart.h"

#include "daemon/foundation/command_runner.h"

namespace velk::daemon::foundation {

std::expected<void, std::string> restart_and_verify_service(const std::string& systemctl, const std::string& unit) {
  for (const char* action : {"reset-failed", "restart"}) {
    auto ran = run_systemctl_blocking(systemctl, {action, unit});
    if (!ran) return std::unexpected(std::move(ran.error()));
  }
  auto state = run_systemctl_blocking(systemctl, {"is-active", unit});
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state != "active") return std::unexpected(unit + " reported '" + *state + "' instead of 'active' after restart");
  return {};
}

}  // namespace velk::daemon::foundation
