#include "daemon/foundation/descriptor_paths.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace velk::daemon::foundation {

std::expected<FileDescriptor, int> open_name_below(int dir_fd, const char* name, int flags, mode_t mode) {
  FileDescriptor fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<FileDescriptor, int> open_path_below(int dir_fd, const std::filesystem::path& relative, int last_flags) {
  if (relative.is_absolute()) return std::unexpected(EINVAL);
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(EINVAL);
    names.push_back(part.native());
  }
  if (names.empty()) return open_name_below(dir_fd, ".", last_flags);
  FileDescriptor current;
  int at = dir_fd;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    auto next = open_name_below(at, names[i].c_str(), last ? last_flags : O_RDONLY | O_DIRECTORY);
    if (!next) return next;
    current = std::move(*next);
    at = current.get();
  }
  return current;
}

std::expected<std::filesystem::path, int> descriptor_real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Anything but an absolute path ("pipe:[…]", "anon_inode:…") names no place in the tree.
  if (buffer.empty() || buffer.front() != '/') return std::unexpected(ENOENT);
  return std::filesystem::path(std::move(buffer));
}

}  // namespace velk::daemon::foundation
