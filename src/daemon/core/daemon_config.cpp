#include "daemon/core/daemon_config.h"

#include <algorithm>

#include "common/platform_paths.h"

namespace velk::daemon::core {

using foundation::CloudSyncConfig;
using foundation::RuntimeDaemonConfig;

namespace {

// Durations are later turned into nanoseconds and added to clock readings; anything longer than
// this (about 292 years) already means "no practical limit".
constexpr std::uint64_t kLongestSeconds = 9'000'000'000;

std::chrono::seconds seconds_from(std::uint64_t value) {
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(value, kLongestSeconds)));
}

// A duration option raises 0 to 1 s; without a value the field keeps its built-in default.
void overlay_seconds(std::chrono::seconds& field, std::optional<std::uint64_t> value) {
  if (value) field = seconds_from(std::max<std::uint64_t>(*value, 1));
}

template <class T>
void overlay(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

}  // namespace

foundation::Result<std::optional<CloudSyncConfig>> build_cloud_sync_config(const CliArgs& args) {
  if (!args.cloud_api_base_url && !args.cloud_prototype_access_key) return std::optional<CloudSyncConfig>();
  if (!args.cloud_api_base_url || !args.cloud_prototype_access_key) return foundation::fail_message(std::string(kHalfConfiguredCloud));
  CloudSyncConfig cloud;
  cloud.api_base_url = *args.cloud_api_base_url;
  cloud.prototype_access_key = *args.cloud_prototype_access_key;
  cloud.bridge_state_path = args.cloud_state_path.value_or(common::platform_paths::fixed_cloud_state_path());
  cloud.outbox_path = args.cloud_outbox_path.value_or(common::platform_paths::fixed_cloud_outbox_path());
  overlay_seconds(cloud.request_timeout, args.cloud_timeout_seconds);
  if (args.max_history_entries) cloud.max_history_entries = std::max<std::uint64_t>(*args.max_history_entries, 1);
  return std::optional<CloudSyncConfig>(std::move(cloud));
}

RuntimeDaemonConfig build_daemon_config(const CliArgs& args, std::optional<CloudSyncConfig> cloud) {
  RuntimeDaemonConfig config = RuntimeDaemonConfig::defaults();
  overlay(config.state_path, args.state_path);
  overlay(config.history_path, args.history_path);
  overlay(config.systemctl_bin, args.systemctl_bin);
  overlay(config.systemd_run_bin, args.systemd_run_bin);
  overlay(config.daemon_binary_path, args.daemon_binary_path);
  overlay(config.local_api_binary_path, args.local_api_binary_path);
  overlay(config.ble_binary_path, args.ble_binary_path);
  overlay(config.local_discovery_helper_path, args.local_discovery_helper_path);
  overlay(config.setup_ui_root, args.setup_ui_root);
  overlay(config.setup_ui_nginx_config_path, args.setup_ui_nginx_config_path);
  overlay(config.setup_root, args.setup_root);
  overlay(config.update_status_path, args.update_status_path);
  config.update_trust_public_key_path = args.update_trust_public_key_path;
  config.network_probe_target = args.network_probe_target;
  config.update_manifest_source = args.update_manifest_source;
  overlay(config.max_history_entries, args.max_history_entries);
  overlay_seconds(config.network_probe_timeout, args.network_probe_timeout_seconds);
  overlay_seconds(config.update_timeout, args.update_timeout_seconds);
  overlay_seconds(config.job_hold_limit, args.job_hold_limit_seconds);
  config.cloud = std::move(cloud);
  return config;
}

LoopTiming LoopTiming::from_args(const CliArgs& args) {
  LoopTiming timing;
  const std::uint64_t tick = args.work_discovery_interval_seconds
                                 ? std::clamp<std::uint64_t>(*args.work_discovery_interval_seconds,
                                                             LoopTiming::kShortestTick, LoopTiming::kLongestTick)
                                 : static_cast<std::uint64_t>(timing.tick_interval.count());
  const std::uint64_t cadence = args.health_write_interval_seconds
                                    ? std::max<std::uint64_t>(*args.health_write_interval_seconds, tick)
                                    : timing.health_write_cadence;
  timing.tick_interval = std::chrono::seconds(tick);
  timing.health_write_cadence = cadence;
  timing.write_every_n_ticks = std::max<std::uint64_t>(1, cadence / tick);
  return timing;
}

}  // namespace velk::daemon::core
