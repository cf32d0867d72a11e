#pragma once
// The proof steps of the archive installers: nginx reloaded and active, systemd's units re-read.

#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

// systemctl "reload" then "is-active" of "nginx.service"; anything but "active" fails.
foundation::Status reload_and_verify_nginx(const std::string& systemctl);

// systemctl "daemon-reload"; its output is not looked at.
foundation::Status reload_systemd_units(const std::string& systemctl);

}  // namespace velk::daemon::updates
