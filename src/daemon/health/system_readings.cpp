#include "daemon/health/system_readings.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/device_error.h"
#include "common/utf8.h"

namespace velk::daemon::health {
namespace {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

FileReadError os_failure(int error_number) { return {error_number, common::os_error_text(error_number)}; }

}  // namespace

std::optional<DiskStats> statvfs_disk_stats(const std::filesystem::path& mount) {
  const std::string& native = mount.native();
  if (native.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs stats {};
  if (::statvfs(native.c_str(), &stats) != 0) return std::nullopt;
  return DiskStats{saturating_product(stats.f_frsize, stats.f_blocks),
                   saturating_product(stats.f_frsize, stats.f_bavail)};
}

std::filesystem::path SystemReadings::system_file(std::string_view relative) const { return root / relative; }

std::expected<std::string, FileReadError> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_failure(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_failure(error));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!common::is_valid_utf8(text)) return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  return text;
}

}  // namespace velk::daemon::health
