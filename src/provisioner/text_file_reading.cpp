#include "provisioner/text_file_reading.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_error.h"
#include "common/utf8.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::provisioner {

std::expected<std::string, std::string> read_utf8_text_file(const std::filesystem::path& path) {
  daemon::foundation::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(common::os_error_text(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error_text(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!common::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

bool path_metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace velk::provisioner
