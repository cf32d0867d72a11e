#pragma once
// Restarting a systemd unit and checking that it came back.

#include <expected>
#include <string>

namespace velk::daemon::foundation {

// systemctl "reset-failed", "restart", then "is-active" on the unit, each a blocking run that
// stops the sequence with its error text. Succeeds only when "is-active" prints exactly "active".
std::expected<void, std::string> restart_and_verify_service(const std::string& systemctl, const std::string& unit);

}  // namespace velk::daemon::foundation
