#include "daemon/updates/service_update_handoff.h"

#include <fmt/format.h>

#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/service_restart.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::updates {
using foundation::path_text;

namespace {

}  // namespace

std::string service_update_handoff_unit_name() {
  std::string unit(kDaemonServiceUnit.substr(0, kDaemonServiceUnit.size() - std::string_view(".service").size()));
  for (char& c : unit) {
    if (c == '.') c = '-';
  }
  return fmt::format("velk-ondrel-update-handoff-{}-{}", unit, foundation::now_unix_seconds());
}

std::vector<std::string> service_update_handoff_arguments(const std::filesystem::path& daemon_binary,
                                                          const std::string& systemctl, const std::filesystem::path& backup) {
  return {"--unit",
          service_update_handoff_unit_name(),
          "--collect",
          "--service-type=oneshot",
          "--on-active",
          "3s",
          path_text(daemon_binary),
          "--service-update-handoff",
          "--systemctl-bin",
          systemctl,
          "--service-update-handoff-unit",
          std::string(kDaemonServiceUnit),
          "--service-update-handoff-target",
          path_text(daemon_binary),
          "--service-update-handoff-backup",
          path_text(backup)};
}

foundation::Result<std::string> schedule_service_update_handoff(const std::string& systemd_run,
                                                                const std::filesystem::path& daemon_binary,
                                                                const std::string& systemctl,
                                                                const std::filesystem::path& backup, std::string version_text) {
  VELK_TRY(foundation::run_command_blocking(systemd_run, service_update_handoff_arguments(daemon_binary, systemctl, backup)));
  return version_text;
}

foundation::Status restore_backup_by_rename(const std::filesystem::path& backup, const std::filesystem::path& target) {
  return foundation::replace_file_with_copy(backup, target, 0755, foundation::SymlinkAtTarget::Replace);
}

foundation::Status complete_service_update_handoff(const ServiceUpdateHandoffInputs& inputs) {
  auto first = foundation::restart_and_verify_service(inputs.systemctl_bin, inputs.unit);
  if (first) return {};
  VELK_TRY(restore_backup_by_rename(inputs.backup, inputs.target));
  auto second = foundation::restart_and_verify_service(inputs.systemctl_bin, inputs.unit);
  if (second) return {};
  return foundation::fail(foundation::DaemonError::rolled_back(fmt::format(
      "{}; restored previous binary but failed to restart {} during rollback: {}", first.error().to_string(), inputs.unit,
      second.error().to_string())));
}

}  // namespace velk::daemon::updates
