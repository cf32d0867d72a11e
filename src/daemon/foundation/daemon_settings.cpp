#include "daemon/foundation/daemon_settings.h"

#include <cstdlib>

#include "common/platform_paths.h"
#include "common/utf8.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::foundation {
namespace {

constexpr const char* kCliPathVariable = "VELK_ONDREL_CLI_BIN_PATH";

std::optional<std::string> cli_path_variable() {
  const char* value = std::getenv(kCliPathVariable);
  if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<ServiceMonitor> default_service_monitors() {
  return {
      {"velk-ondrel-ble.service", "BLE onboarding", false, true},
      {"velk-ondrel-local-api.service", "Local setup API", true, true},
      {"velk-ondrel-gateway.service", "Ondrel gateway", true, true},
      {"nginx.service", "Nginx", true, true},
      {"avahi-daemon.service", "Local discovery", true, true},
  };
}

std::filesystem::path cli_executable_path() {
  if (auto value = cli_path_variable()) return std::filesystem::path(*value);
  return common::platform_paths::default_cli_executable_path();
}

RuntimeDaemonConfig RuntimeDaemonConfig::defaults() {
  namespace paths = common::platform_paths;
  RuntimeDaemonConfig config;
  config.state_path = paths::default_state_file();
  // These three stay under the fixed root: only the bootstrap files and the disk mount follow
  // VELK_ONDREL_DATA_ROOT.
  config.history_path = paths::fixed_health_history_path();
  config.update_status_path = paths::fixed_update_status_path();
  config.setup_root = paths::fixed_setup_root();
  config.bootstrap_complete_marker = paths::bootstrap_complete_marker();
  config.systemctl_bin = kDefaultSystemctlBin;
  config.systemd_run_bin = kDefaultSystemdRunBin;
  config.daemon_binary_path = paths::default_daemon_binary_path();
  config.local_api_binary_path = paths::default_local_api_binary_path();
  config.ble_binary_path = paths::default_ble_binary_path();
  config.local_discovery_helper_path = paths::default_local_discovery_helper_path();
  config.setup_ui_root = paths::default_setup_ui_root_path();
  config.setup_ui_nginx_config_path = paths::default_setup_ui_nginx_config_path();
  config.managed_service_unit_dir = paths::default_managed_service_unit_dir();
  config.disk_mount = paths::default_disk_mount();
  auto cli_path = cli_path_variable();
  config.cli_executable_path = cli_path && !trim_whitespace(*cli_path).empty()
                                   ? std::filesystem::path(*cli_path)
                                   : paths::default_cli_executable_path();
  config.services = default_service_monitors();
  return config;
}

}  // namespace velk::daemon::foundation
