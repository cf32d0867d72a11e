#pragma once
// Turning the parsed options into the daemon's settings and the loop's cadence.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/core/cli_args.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::core {

inline constexpr std::string_view kHalfConfiguredCloud =
    "velk Cloud daemon sync requires both VELK_CLOUD_API_BASE_URL and VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY";

// None when neither the base URL nor the access key is given; the Message kHalfConfiguredCloud
// when only one is.
foundation::Result<std::optional<foundation::CloudSyncConfig>> build_cloud_sync_config(const CliArgs& args);

// RuntimeDaemonConfig::defaults() with the option values laid over it and `cloud` stored.
foundation::RuntimeDaemonConfig build_daemon_config(const CliArgs& args,
                                                     std::optional<foundation::CloudSyncConfig> cloud);

// The work loop's cadence.
struct LoopTiming {
  static constexpr std::uint64_t kShortestTick = 5;
  static constexpr std::uint64_t kLongestTick = 60;

  std::chrono::seconds tick_interval{15};         // held within kShortestTick..kLongestTick
  std::uint64_t health_write_cadence = 60;        // seconds, at least the tick
  std::uint64_t write_every_n_ticks = 4;          // at least 1

  static LoopTiming from_args(const CliArgs& args);
  bool operator==(const LoopTiming&) const = default;
};

}  // namespace velk::daemon::core
