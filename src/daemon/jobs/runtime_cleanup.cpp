#include "daemon/jobs/runtime_cleanup.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/foundation/delayed_handoffs.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/updates/update_paths.h"
#include "provisioner/provisioner_paths.h"

namespace velk::daemon::jobs {
namespace {

constexpr const char* kGatewayServiceUnit = "velk-ondrel-gateway.service";
constexpr const char* kDaemonUnit = "velk-ondrel-daemon.service";

// A step whose outcome does not matter: the unit may be gone or never installed.
void systemctl_ignoring_result(const std::string& systemctl, std::vector<std::string> args) {
  (void)foundation::run_systemctl_blocking(systemctl, args);
}

}  // namespace

std::filesystem::path gateway_service_unit_file_path() {
  // Read directly: the provisioner's settings drop empty values, and an empty one is used as given.
  if (const char* value = std::getenv(foundation::kGatewayServiceUnitPathVariable)) return value;
  return kDefaultGatewayServiceUnitPath;
}

foundation::Status remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return foundation::fail(foundation::naming_path(foundation::DaemonError::io(errno), path.string()));
}

foundation::Status complete_runtime_cleanup_handoff(const RuntimeCleanupHandoff& h) {
  const auto unit_file = gateway_service_unit_file_path();
  const auto cli_file = foundation::cli_executable_path();
  systemctl_ignoring_result(h.systemctl_bin, {"stop", kGatewayServiceUnit});
  systemctl_ignoring_result(h.systemctl_bin, {"reset-failed", kGatewayServiceUnit});
  systemctl_ignoring_result(h.systemctl_bin, {"disable", kGatewayServiceUnit});

  const auto paths = provisioner::ProvisionerPaths::from_setup_root(h.setup_root);
  VELK_TRY(foundation::remove_dir_if_exists(paths.state_dir));
  VELK_TRY(foundation::remove_dir_if_exists(paths.runtime_root));
  VELK_TRY(remove_file_if_exists(unit_file));
  VELK_TRY(remove_file_if_exists(cli_file));
  systemctl_ignoring_result(h.systemctl_bin, {"daemon-reload"});
  systemctl_ignoring_result(h.systemctl_bin, {"stop", kDaemonUnit});
  systemctl_ignoring_result(h.systemctl_bin, {"reset-failed", kDaemonUnit});

  VELK_TRY(remove_file_if_exists(h.history_path));
  VELK_TRY(remove_file_if_exists(h.update_status_path));
  VELK_TRY(remove_file_if_exists(updates::update_history_path(h.update_status_path)));
  VELK_TRY(foundation::run_systemctl_blocking(h.systemctl_bin, {"start", kDaemonUnit}));
  return {};
}

}  // namespace velk::daemon::jobs
