#include "common/text_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_error.h"
#include "common/utf8.h"

namespace velk::common {
namespace {

std::unexpected<FileReadError> os_failure(int error_number) {
  return std::unexpected(FileReadError{error_number, os_error_text(error_number)});
}

}  // namespace

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;  // EISDIR for a directory
      ::close(fd);
      return os_failure(error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file_bytes(path);
  if (text && !is_valid_utf8(*text)) return std::unexpected(FileReadError{0, "stream did not contain valid UTF-8"});
  return text;
}

bool path_metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace velk::common
