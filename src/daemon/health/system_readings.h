#pragma once
// Where the health checks read the machine: "/proc" and "/sys" below a root (the real "/" by
// default, a fixture tree in tests) and the file-system statistics call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/text_file.h"

namespace velk::daemon::health {

struct DiskStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// statvfs of `mount`: fragment size times total blocks and times blocks free to unprivileged
// users, each saturating. None when the call fails or the path holds a NUL byte.
std::optional<DiskStats> statvfs_disk_stats(const std::filesystem::path& mount);

struct SystemReadings {
  std::filesystem::path root = "/";
  std::function<std::optional<DiskStats>(const std::filesystem::path&)> disk_stats = statvfs_disk_stats;

  // `relative` ("proc/meminfo", "sys/class/net/eth0/operstate") below the root.
  std::filesystem::path system_file(std::string_view relative) const;
};

using common::FileReadError;

// The whole file as UTF-8 text.
inline std::expected<std::string, FileReadError> read_text_file(const std::filesystem::path& path) {
  return common::read_utf8_file(path);
}

}  // namespace velk::daemon::health
