#include "common/platform_paths.h"

#include <cstdlib>
#include <string_view>

#include "common/utf8.h"

namespace velk::common::platform_paths {
namespace {

constexpr std::string_view kSetupFolder = "setup";
constexpr std::string_view kHealthHistoryFile = "runtime/health-history.json";
constexpr std::string_view kUpdateStatusFile = "runtime/update-status.json";

// operator/ adds a separator only when the root does not already end in one, and an empty
// root leaves the component relative.
std::filesystem::path under_root(std::string_view component) { return velk_root_from_env() / component; }
std::filesystem::path under_fixed_root(std::string_view component) {
  return std::filesystem::path(kDefaultDataRoot) / component;
}

}  // namespace

std::filesystem::path velk_root_from_env() {
  const char* value = std::getenv(kDataRootVariable);
  if (value != nullptr && is_valid_utf8(value)) return std::filesystem::path(value);
  return std::filesystem::path(kDefaultDataRoot);
}

std::filesystem::path default_disk_mount() { return velk_root_from_env(); }
std::filesystem::path default_setup_root() { return under_root(kSetupFolder); }
std::filesystem::path default_state_file() { return under_root("bootstrap-state.json"); }
std::filesystem::path bootstrap_complete_marker() { return under_root("bootstrap-complete"); }
std::filesystem::path default_update_status_path() { return under_root(kUpdateStatusFile); }
std::filesystem::path default_health_history_path() { return under_root(kHealthHistoryFile); }

std::filesystem::path default_ble_binary_path() { return "/usr/local/bin/velk-ble"; }
std::filesystem::path default_daemon_binary_path() { return "/usr/local/bin/velk-daemon"; }
std::filesystem::path default_local_api_binary_path() { return "/usr/local/bin/velk-local-api"; }
std::filesystem::path default_cli_executable_path() { return "/usr/local/bin/ondrel"; }
std::filesystem::path default_setup_ui_root_path() { return "/var/www/velk-ondrel/setup-ui/browser"; }
std::filesystem::path default_setup_ui_nginx_config_path() {
  return "/etc/nginx/sites-available/velk-ondrel-setup-ui.conf";
}
std::filesystem::path default_local_discovery_helper_path() {
  return "/usr/local/sbin/configure_local_discovery.sh";
}
std::filesystem::path default_managed_service_unit_dir() { return "/etc/systemd/system"; }

std::filesystem::path fixed_setup_root() { return under_fixed_root(kSetupFolder); }
std::filesystem::path fixed_health_history_path() { return under_fixed_root(kHealthHistoryFile); }
std::filesystem::path fixed_update_status_path() { return under_fixed_root(kUpdateStatusFile); }
std::filesystem::path fixed_cloud_state_path() { return under_fixed_root("runtime/cloud-bridge-state.json"); }
std::filesystem::path fixed_cloud_outbox_path() { return under_fixed_root("runtime/cloud-outbox.json"); }

}  // namespace velk::common::platform_paths
