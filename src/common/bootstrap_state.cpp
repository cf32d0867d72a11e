#include "common/bootstrap_state.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8.h"

namespace velk::common {
namespace {

std::expected<std::string, DeviceError> read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DeviceError::io(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(DeviceError::io(error));  // EISDIR for a directory
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::unexpected(DeviceError::io_text("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
  // Any metadata failure (missing file, unsearchable folder) means setup has not happened yet.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::optional<BootstrapState>{};

  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error()));

  auto state = json::parse_record<BootstrapState>(*text);
  if (!state) return std::unexpected(DeviceError::json(std::move(state.error().text)));
  return std::optional<BootstrapState>(std::move(*state));
}

}  // namespace velk::common
