#include "daemon/foundation/bounded_read.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(DaemonError::io(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(DaemonError::io(errno));
  if (S_ISDIR(info.st_mode)) return fail(DaemonError::io(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(DaemonError::io_text("not a regular file"));
  if (static_cast<std::size_t>(info.st_size) > max_bytes) return fail(DaemonError::io(EFBIG));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DaemonError::io(errno));
    }
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return fail(DaemonError::io(EFBIG));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace velk::daemon::foundation
