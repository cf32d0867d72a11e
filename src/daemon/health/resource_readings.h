#pragma once
// Memory, load and disk of the device, and the resource warnings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/health/health_records.h"
#include "daemon/health/system_readings.h"

namespace velk::daemon::health {

struct MemoryReading {
  std::optional<std::uint64_t> total_kib;
  std::optional<std::uint64_t> available_kib;
};

// "MemTotal:" and "MemAvailable:" of a "/proc/meminfo" text; a later line with the same key wins.
MemoryReading parse_meminfo(std::string_view text);

// The first field of a "/proc/loadavg" text.
std::optional<double> parse_load_average(std::string_view text);

ResourceSnapshot collect_resource_snapshot(const std::filesystem::path& disk_mount,
                                           const SystemReadings& system = {});

}  // namespace velk::daemon::health
