#pragma once
// The daemon's settings. Built once at start-up (core) and copied into every task; every
// subsystem reads it, none changes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::daemon::foundation {

// The service manager's programs, found on PATH unless configured.
inline constexpr const char* kDefaultSystemctlBin = "systemctl";
inline constexpr const char* kDefaultSystemdRunBin = "systemd-run";

struct ServiceMonitor {
  std::string unit;
  std::string label;
  bool required = false;
  bool auto_recover = false;
  bool operator==(const ServiceMonitor&) const = default;
};

struct CloudSyncConfig {
  std::string api_base_url;          // trimmed, trailing "/" removed, never empty
  std::string prototype_access_key;  // trimmed, never empty
  std::filesystem::path bridge_state_path;
  std::filesystem::path outbox_path;
  std::chrono::seconds request_timeout{8};
  std::uint64_t max_history_entries = 96;  // outbox cap, at least 1
  bool operator==(const CloudSyncConfig&) const = default;
};

struct RuntimeDaemonConfig {
  std::filesystem::path state_path;
  std::filesystem::path history_path;
  std::filesystem::path update_status_path;
  std::filesystem::path bootstrap_complete_marker;
  std::string systemctl_bin;
  std::string systemd_run_bin;
  std::filesystem::path daemon_binary_path;
  std::filesystem::path local_api_binary_path;
  std::filesystem::path ble_binary_path;
  std::filesystem::path local_discovery_helper_path;
  std::filesystem::path setup_ui_root;
  std::filesystem::path setup_ui_nginx_config_path;
  std::filesystem::path managed_service_unit_dir;
  std::filesystem::path disk_mount;
  std::filesystem::path setup_root;
  std::filesystem::path cli_executable_path;  // the variable unless blank, see defaults()
  std::vector<ServiceMonitor> services;
  std::optional<std::string> update_manifest_source;
  std::optional<std::filesystem::path> update_trust_public_key_path;
  std::optional<std::string> network_probe_target;  // "host:port"
  std::optional<CloudSyncConfig> cloud;
  std::chrono::seconds update_timeout{8};
  std::chrono::seconds gateway_turn_timeout{300};
  std::chrono::seconds network_probe_timeout{3};
  std::chrono::seconds auto_recovery_cooldown{300};
  // How long a remote job may hold the jobs after it; then it goes on alone on its own thread.
  std::chrono::seconds job_hold_limit{120};
  std::uint64_t max_history_entries = 96;  // health history cap, 0 allowed

  // Built-in defaults; reads VELK_ONDREL_DATA_ROOT and VELK_ONDREL_CLI_BIN_PATH.
  static RuntimeDaemonConfig defaults();
  bool operator==(const RuntimeDaemonConfig&) const = default;
};

// The five monitored services, in order.
std::vector<ServiceMonitor> default_service_monitors();

// The agent CLI path handed to the job and gateway-turn passes: VELK_ONDREL_CLI_BIN_PATH exactly
// as set, even when blank (an empty value gives an empty path), else "/usr/local/bin/ondrel".
// The `cli_executable_path` field of the configuration reads the same variable differently.
std::filesystem::path cli_executable_path();

}  // namespace velk::daemon::foundation
