#pragma once
// Default on-device paths shared with the onboarding programs. The data-root based ones read
// VELK_ONDREL_DATA_ROOT afresh on every call, so tests and other processes can move them.

#include <filesystem>

namespace velk::common::platform_paths {

inline constexpr const char* kDataRootVariable = "VELK_ONDREL_DATA_ROOT";
inline constexpr const char* kDefaultDataRoot = "/var/lib/velk-ondrel";

// The variable's value when it is set and valid UTF-8 (an empty value gives relative paths),
// else "/var/lib/velk-ondrel".
std::filesystem::path velk_root_from_env();

std::filesystem::path default_disk_mount();
std::filesystem::path default_setup_root();
std::filesystem::path default_state_file();
std::filesystem::path bootstrap_complete_marker();
std::filesystem::path default_update_status_path();
std::filesystem::path default_health_history_path();

std::filesystem::path default_ble_binary_path();
std::filesystem::path default_daemon_binary_path();
std::filesystem::path default_local_api_binary_path();
std::filesystem::path default_cli_executable_path();
std::filesystem::path default_setup_ui_root_path();
std::filesystem::path default_setup_ui_nginx_config_path();
std::filesystem::path default_local_discovery_helper_path();
std::filesystem::path default_managed_service_unit_dir();

// The daemon's own state paths: below "/var/lib/velk-ondrel" whatever VELK_ONDREL_DATA_ROOT says.
std::filesystem::path fixed_setup_root();
std::filesystem::path fixed_health_history_path();
std::filesystem::path fixed_update_status_path();
std::filesystem::path fixed_cloud_state_path();
std::filesystem::path fixed_cloud_outbox_path();

}  // namespace velk::common::platform_paths
