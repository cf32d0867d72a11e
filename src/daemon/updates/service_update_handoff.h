#pragma once
// Replacing the daemon's own program: a transient systemd unit, started three seconds after the
// job scheduled it, runs the new program in handoff mode, which restarts the daemon's service and
// puts the previous program back when the new one does not come up.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

inline constexpr std::string_view kDaemonServiceUnit = "velk-ondrel-daemon.service";

// What the handoff mode is started with ("--systemctl-bin", "--service-update-handoff-unit",
// "--service-update-handoff-target", "--service-update-handoff-backup").
struct ServiceUpdateHandoffInputs {
  std::string systemctl_bin;
  std::string unit;
  std::filesystem::path target;
  std::filesystem::path backup;
};

// "velk-ondrel-update-handoff-velk-ondrel-daemon-{unix seconds}".
std::string service_update_handoff_unit_name();

// The sixteen arguments given to systemd-run.
std::vector<std::string> service_update_handoff_arguments(const std::filesystem::path& daemon_binary,
                                                          const std::string& systemctl, const std::filesystem::path& backup);

// Runs systemd-run with those arguments; gives back `version_text` on success.
foundation::Result<std::string> schedule_service_update_handoff(const std::string& systemd_run,
                                                                const std::filesystem::path& daemon_binary,
                                                                const std::string& systemctl,
                                                                const std::filesystem::path& backup, std::string version_text);

// Copies the backup to a fresh file beside the target (mode 0755), flushes it and renames it over
// the target, a link there included. A copy over the target itself would fail while a program runs
// from it, and the target's folder may be writable by a less trusted account.
foundation::Status restore_backup_by_rename(const std::filesystem::path& backup, const std::filesystem::path& target);

// The handoff mode: restart and verify the unit; when it does not come up, restore the backup over
// the target and restart it again.
foundation::Status complete_service_update_handoff(const ServiceUpdateHandoffInputs& inputs);

}  // namespace velk::daemon::updates
