#pragma once
// Log events shared by the work loop and the single pass.

#include <string>
#include <string_view>

#include "daemon/core/subsystems.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::core {

std::string flag_text(bool value);

void log_sync_outcome(std::string_view message, const CloudSyncOutcome& outcome);
void log_job_outcome(const CloudJobOutcome& outcome);
void log_turn_outcome(const CloudGatewayTurnOutcome& outcome);
// A warning whose `error` field is the error's debug form.
void log_warning_with_error(std::string_view message, const foundation::DaemonError& error);

}  // namespace velk::daemon::core
