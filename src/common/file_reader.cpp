#include "common/file_reader.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "common/device_error.h"
#include "common/utf8.h"

namespace velk::common {
namespace {

std::unexpected<FileReadError> failure(FileReadError::Kind kind, int error_number, std::string reason,
                                       const std::filesystem::path& path) {
  std::string text = reason + " (path: " + path.string() + ")";
  return std::unexpected(FileReadError{kind, error_number, std::move(reason), std::move(text)});
}

std::unexpected<FileReadError> os_failure(int error_number, const std::filesystem::path& path) {
  return failure(FileReadError::Kind::Os, error_number, os_error_text(error_number), path);
}

std::string file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

struct OwnedFd {
  int fd;
  ~OwnedFd() { ::close(fd); }
};

// Reads from `fd` until end of file or until more than `limit` bytes have arrived.
std::expected<std::string, int> read_up_to(int fd, std::size_t limit, std::size_t size_hint) {
  std::string bytes;
  bytes.reserve(std::min(size_hint, limit) + 1);
  char buffer[16384];
  while (bytes.size() <= limit) {
    // One byte past the limit tells a too-large file; written so that a limit of SIZE_MAX cannot wrap.
    const std::size_t room = limit - bytes.size();
    const std::size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
    const ssize_t n = ::read(fd, buffer, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::expected<int, FileReadError> open_regular_file(const std::filesystem::path& path, const FileReadOptions& options,
                                                    struct stat* metadata) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return os_failure(errno, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return os_failure(error, path);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return os_failure(EISDIR, path);
    return failure(FileReadError::Kind::NotRegular, 0, "not a regular file: " + file_type_name(info.st_mode), path);
  }
  if (metadata != nullptr) *metadata = info;
  return fd;
}

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path,
                                                          const FileReadOptions& options, struct stat* metadata) {
  struct stat info {};
  auto fd = open_regular_file(path, options, &info);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OwnedFd owned{*fd};
  auto too_large = [&] {
    return failure(FileReadError::Kind::TooLarge, 0,
                   "file is larger than the read limit of " + std::to_string(options.limit) + " bytes", path);
  };
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > options.limit) return too_large();
  auto bytes = read_up_to(owned.fd, options.limit, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)));
  if (!bytes) return os_failure(bytes.error(), path);
  if (bytes->size() > options.limit) return too_large();
  if (metadata != nullptr) *metadata = info;
  return std::move(*bytes);
}

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path,
                                                         const FileReadOptions& options) {
  auto text = read_file_bytes(path, options);
  if (text && !is_valid_utf8(*text)) {
    return failure(FileReadError::Kind::NotUtf8, 0, "stream did not contain valid UTF-8", path);
  }
  return text;
}

std::expected<std::string, FileReadError> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OwnedFd owned{*fd};
  auto bytes = read_up_to(owned.fd, max_bytes, max_bytes);
  if (!bytes) return os_failure(bytes.error(), path);
  if (bytes->size() > max_bytes) bytes->resize(max_bytes);
  return std::move(*bytes);
}

bool names_nothing_there(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

std::expected<bool, FileReadError> path_present(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  const int error = errno;
  if (names_nothing_there(error)) return false;
  return os_failure(error, path);
}

namespace {

std::expected<std::optional<std::string>, FileReadError> if_present(std::expected<std::string, FileReadError> read) {
  if (read) return std::optional<std::string>(std::move(*read));
  if (read.error().kind == FileReadError::Kind::Os && names_nothing_there(read.error().error_number)) {
    return std::optional<std::string>();
  }
  return std::unexpected(std::move(read.error()));
}

}  // namespace

std::expected<std::optional<std::string>, FileReadError> read_utf8_file_if_present(const std::filesystem::path& path,
                                                                                   const FileReadOptions& options) {
  return if_present(read_utf8_file(path, options));
}

std::expected<std::optional<std::string>, FileReadError> read_file_bytes_if_present(const std::filesystem::path& path,
                                                                                    const FileReadOptions& options) {
  return if_present(read_file_bytes(path, options));
}

}  // namespace velk::common
