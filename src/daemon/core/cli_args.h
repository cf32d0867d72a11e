#pragma once
// The daemon's command line, read over its environment: every option's value comes from the
// command line if given, else from its environment variable where it has one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::daemon::core {

// Looks up one environment variable: its raw bytes, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

struct CliArgs {
  bool once = false;
  bool service_update_handoff = false;
  bool runtime_cleanup_handoff = false;
  bool version = false;

  std::optional<std::uint64_t> work_discovery_interval_seconds;
  std::optional<std::uint64_t> health_write_interval_seconds;
  std::optional<std::uint64_t> max_history_entries;
  std::optional<std::uint64_t> network_probe_timeout_seconds;
  std::optional<std::uint64_t> cloud_timeout_seconds;
  std::optional<std::uint64_t> update_timeout_seconds;
  std::optional<std::uint64_t> job_hold_limit_seconds;
  std::optional<std::uint64_t> interval_seconds;  // accepted, never used

  std::optional<std::filesystem::path> state_path;
  std::optional<std::filesystem::path> history_path;
  std::optional<std::filesystem::path> update_status_path;
  std::optional<std::filesystem::path> setup_root;
  std::optional<std::string> systemctl_bin;
  std::optional<std::string> systemd_run_bin;
  std::optional<std::filesystem::path> daemon_binary_path;
  std::optional<std::filesystem::path> local_api_binary_path;
  std::optional<std::filesystem::path> ble_binary_path;
  std::optional<std::filesystem::path> local_discovery_helper_path;
  std::optional<std::filesystem::path> setup_ui_root;
  std::optional<std::filesystem::path> setup_ui_nginx_config_path;
  std::optional<std::string> network_probe_target;
  std::optional<std::string> update_manifest_source;
  std::optional<std::filesystem::path> update_trust_public_key_path;
  std::optional<std::string> cloud_api_base_url;
  std::optional<std::string> cloud_prototype_access_key;
  std::optional<std::filesystem::path> cloud_state_path;
  std::optional<std::filesystem::path> cloud_outbox_path;
  std::optional<std::string> service_update_handoff_unit;
  std::optional<std::filesystem::path> service_update_handoff_target;
  std::optional<std::filesystem::path> service_update_handoff_backup;

  // `args` holds the arguments after the program name. Never fails: unknown arguments are
  // ignored, and a value that is missing or does not parse leaves the option absent.
  static CliArgs parse(std::span<const std::string> args, const EnvLookup& env);

  bool operator==(const CliArgs&) const = default;
};

// The index (from 1, after the program name) of the first argument that is not valid UTF-8.
std::optional<std::size_t> first_non_utf8_argument(std::span<const std::string> args);

}  // namespace velk::daemon::core
