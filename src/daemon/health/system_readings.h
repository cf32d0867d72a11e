#pragma once
// The file-system statistics call behind the disk readings; tests replace it. The machine's
// fixed files ("/proc", "/sys") are read through foundation's system_path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace velk::daemon::health {

struct DiskStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// statvfs of `mount`: fragment size times total blocks and times blocks free to unprivileged
// users, each saturating. None when the call fails or the path holds a NUL byte.
std::optional<DiskStats> statvfs_disk_stats(const std::filesystem::path& mount);

struct SystemReadings {
  std::function<std::optional<DiskStats>(const std::filesystem::path&)> disk_stats = statvfs_disk_stats;
};

}  // namespace velk::daemon::health
