#include "daemon/health/system_readings.h"

#include <sys/statvfs.h>

#include <limits>
#include <string>

namespace velk::daemon::health {
namespace {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

}  // namespace

std::optional<DiskStats> statvfs_disk_stats(const std::filesystem::path& mount) {
  const std::string& native = mount.native();
  if (native.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs stats {};
  if (::statvfs(native.c_str(), &stats) != 0) return std::nullopt;
  return DiskStats{saturating_product(stats.f_frsize, stats.f_blocks),
                   saturating_product(stats.f_frsize, stats.f_bavail)};
}

}  // namespace velk::daemon::health
