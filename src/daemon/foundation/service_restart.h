#pragma once
// Restarting a systemd unit and checking that it came back.

#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// systemctl "reset-failed", "restart", then "is-active" on the unit, each a blocking run that
// stops the sequence with its failure (a `Message` with the runner's text). Succeeds only when
// "is-active" prints exactly "active".
Status restart_and_verify_service(const std::string& systemctl, const std::string& unit);

}  // namespace velk::daemon::foundation
