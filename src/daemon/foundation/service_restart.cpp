#include "daemon/foundation/service_restart.h"

#include "daemon/foundation/command_runner.h"

namespace velk::daemon::foundation {

Status restart_and_verify_service(const std::string& systemctl, const std::string& unit) {
  for (const char* action : {"reset-failed", "restart"}) VELK_TRY(run_systemctl_blocking(systemctl, {action, unit}));
  const std::string state = VELK_TRY(run_systemctl_blocking(systemctl, {"is-active", unit}));
  if (state != "active") return fail_message(unit + " reported '" + state + "' instead of 'active' after restart");
  return {};
}

}  // namespace velk::daemon::foundation
