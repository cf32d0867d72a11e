#include "daemon/foundation/descriptor_paths.h"

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "daemon/foundation/kernel_calls.h"

namespace velk::daemon::foundation {

FileDescriptor open_resolved(int dir_fd, const char* path, int flags, std::uint64_t resolve, LookupMode mode) {
  if (mode == LookupMode::CachedOnly) {
    if (!openat2_resolves_cached()) {
      errno = EAGAIN;
      return {};
    }
    resolve |= RESOLVE_CACHED;
  }
  FileDescriptor fd(openat2_call(dir_fd, path, flags, resolve));
  if (!fd && mode == LookupMode::CachedOnly && openat2_refused_here(errno)) errno = EAGAIN;
  return fd;
}

namespace {

// Whether the folder a plain open reached is on another mount than `dir_device`: on another device,
// or the root of a mount (a bind mount from the same file system, a folder bound on itself), where
// the kernel tells that (statx, Linux 5.8 on). Where statx is refused only the device is compared.
// 0, EXDEV, or the errno of a failure to tell.
int mounted_verdict(int fd, dev_t dir_device) {
  struct statx info {};
  const int error = stat_descriptor(fd, AT_STATX_DONT_SYNC, STATX_BASIC_STATS, info, StatFallback::None);
  if (error == 0) {
    const bool mount_root =
        (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return mount_root || makedev(info.stx_dev_major, info.stx_dev_minor) != dir_device ? EXDEV : 0;
  }
  if (error != ENOSYS) return error;
  struct stat plain {};
  if (::fstat(fd, &plain) != 0) return errno;
  return plain.st_dev != dir_device ? EXDEV : 0;
}

}  // namespace

FileDescriptor open_on_same_mount(int dir_fd, const char* name, int flags, dev_t dir_device) {
  FileDescriptor fd = open_resolved(dir_fd, name, flags, RESOLVE_NO_XDEV);
  if (fd || !openat2_refused_here(errno)) return fd;
  fd = FileDescriptor(::openat(dir_fd, name, flags | O_CLOEXEC));
  if (!fd) return fd;
  if (const int verdict = mounted_verdict(fd.get(), dir_device); verdict != 0) {
    fd = FileDescriptor();
    errno = verdict;
  }
  return fd;
}

FolderOpening open_folder_resolved(int dir_fd, const char* path, std::uint64_t resolve, LookupMode mode) {
  FolderOpening out;
  out.fd = open_resolved(dir_fd, path, O_PATH | O_DIRECTORY, resolve, mode);
  if (out.fd) return out;
  const int error = errno;
  out.error = error;
  if (mode == LookupMode::CachedOnly) {
    out.would_wait = error == EAGAIN || (error == ELOOP && (resolve & RESOLVE_NO_SYMLINKS) != 0);
  }
  errno = error;
  return out;
}

Result<FileDescriptor> open_name_below(int dir_fd, const char* name, int flags, mode_t mode) {
  FileDescriptor fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(DaemonError::io(errno));
  return fd;
}

Result<FileDescriptor> open_path_below(int dir_fd, const std::filesystem::path& relative, int last_flags) {
  if (relative.is_absolute()) return fail(DaemonError::io(EINVAL));
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(DaemonError::io(EINVAL));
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

Result<FileDescriptor> make_folder_below(int dir_fd, const char* name, int flags, mode_t mode) {
  if (::mkdirat(dir_fd, name, mode) != 0 && errno != EEXIST) return fail(DaemonError::io(errno));
  return open_name_below(dir_fd, name, flags | O_DIRECTORY);
}

bool is_link_below(int dir_fd, const char* name) {
  struct stat info {};
  return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

DaemonError FolderWalkFailure::to_error() const {
  if (link) return DaemonError::message("refusing to follow the symbolic link at " + at.string());
  return naming_path(DaemonError::io(error), at.string());
}

std::expected<FileDescriptor, FolderWalkFailure> walk_folders_below(int dir_fd, const std::filesystem::path& shown,
                                                                    const std::filesystem::path& relative,
                                                                    bool create) {
  if (relative.is_absolute()) return std::unexpected(FolderWalkFailure{EINVAL, shown / relative});
  FileDescriptor current;
  int at = dir_fd;
  std::filesystem::path walked = shown;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    if (part == "..") return std::unexpected(FolderWalkFailure{EINVAL, walked});
    const char* name = part.c_str();
    auto next = create ? make_folder_below(at, name, O_RDONLY) : open_name_below(at, name, O_RDONLY | O_DIRECTORY);
    if (!next) {
      // With O_DIRECTORY a link reads as "not a folder"; tell it apart so the refusal says so.
      const int error = next.error().error_number();
      const bool link = error == ELOOP || (error == ENOTDIR && is_link_below(at, name));
      return std::unexpected(FolderWalkFailure{link ? ELOOP : error, walked, link});
    }
    current = std::move(*next);
    at = current.get();
  }
  if (!current) {
    auto self = open_name_below(dir_fd, ".", O_RDONLY | O_DIRECTORY);
    if (!self) return std::unexpected(FolderWalkFailure{self.error().error_number(), shown});
    return std::move(*self);
  }
  return current;
}

namespace {

// Only root can change the entries of a folder that root owns and no group or other may write.
bool only_root_writes(int dir_fd) {
  struct stat info {};
  return ::fstat(dir_fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void push_front_components(std::deque<std::string>& names, const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  names.insert(names.begin(), parts.begin(), parts.end());
}

}  // namespace

std::expected<FileDescriptor, FolderWalkFailure> open_folder_refusing_planted_links(const std::filesystem::path& path,
                                                                                   bool create, mode_t mode) {
  using Failure = FolderWalkFailure;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(Failure{ec.value(), path});
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(Failure{errno, "/"});
  std::deque<std::string> names;
  push_front_components(names, absolute);
  std::filesystem::path shown = "/";
  int links_left = 40;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The folder's own parent: no name is looked up.
      FileDescriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!parent) return std::unexpected(Failure{errno, shown.string()});
      current = std::move(parent);
      shown = shown.parent_path();
      continue;
    }
    if (create && ::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(Failure{errno, (shown / name).string()});
    }
    auto next = open_name_below(current.get(), name.c_str(), O_PATH | O_DIRECTORY);
    if (next) {
      current = std::move(*next);
      shown /= name;
      continue;
    }
    if (!is_link_below(current.get(), name.c_str())) {
      return std::unexpected(Failure{next.error().error_number(), (shown / name).string()});
    }
    if (!only_root_writes(current.get())) return std::unexpected(Failure{ELOOP, shown / name, true});
    if (--links_left < 0) return std::unexpected(Failure{ELOOP, (shown / name).string()});
    std::string target(4096, '\0');
    const ssize_t length = ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
    if (length < 0) return std::unexpected(Failure{errno, (shown / name).string()});
    target.resize(static_cast<std::size_t>(length));
    const std::filesystem::path link_target(target);
    if (link_target.is_absolute()) {
      current = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!current) return std::unexpected(Failure{errno, "/"});
      shown = "/";
    }
    push_front_components(names, link_target);
  }
  // Reopened for reading: O_PATH serves the walk, not a listing or a change of mode.
  FileDescriptor folder(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(Failure{errno, shown.string()});
  return folder;
}

Result<std::filesystem::path> descriptor_real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(DaemonError::io(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // Anything but an absolute path ("pipe:[…]", "anon_inode:…") names no place in the tree.
  if (buffer.empty() || buffer.front() != '/') return fail(DaemonError::io(ENOENT));
  return std::filesystem::path(std::move(buffer));
}

}  // namespace velk::daemon::foundation
