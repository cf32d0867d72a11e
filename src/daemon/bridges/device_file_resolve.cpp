#include "daemon/bridges/device_file_resolve.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/foundation/descriptor_paths.h"

namespace velk::daemon::bridges {

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::FileDescriptor;

namespace {

// Opens `display_path` below the mode's root, following links, and checks where it really is.
Result<OpenedPath> open_checked(DeviceFileMode mode, const OpenedPath& root, std::string_view display_path,
                                int flags) {
  std::string relative(mode == DeviceFileMode::Full ? display_path.substr(1) : display_path);
  if (relative.empty()) relative = ".";
  FileDescriptor fd(::openat(root.fd.get(), relative.c_str(), flags | O_PATH | O_CLOEXEC));
  if (!fd) return foundation::fail(DaemonError::io(errno));
  auto real = VELK_TRY(foundation::descriptor_real_path(fd.get()));
  auto allowed = mode == DeviceFileMode::Full ? reject_restricted_full_filesystem_path(real)
                                              : ensure_path_inside_root(root.real_path, real);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  return OpenedPath{std::move(fd), std::move(real)};
}

Result<DeviceFileTarget> resolve_target(DeviceFileScope& scope, std::string_view mode_text, std::string_view path,
                                        std::string_view root_refusal) {
  auto mode = normalize_device_file_mode(mode_text);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto display = normalize_device_file_path(*mode, path);
  if (!display) return std::unexpected(std::move(display.error()));
  if (display->empty() || *display == "/") return foundation::fail_message(std::string(root_refusal));
  if (*mode == DeviceFileMode::Full) {
    if (auto restricted = reject_restricted_full_filesystem_path(*display); !restricted) {
      return std::unexpected(std::move(restricted.error()));
    }
  }
  auto root = scope.root(*mode);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::size_t slash = display->rfind('/');
  const std::string parent_display = slash == std::string::npos ? std::string() : display->substr(0, slash);
  std::string name = slash == std::string::npos ? *display : display->substr(slash + 1);
  auto parent = open_checked(*mode, **root, *mode == DeviceFileMode::Full && parent_display.empty() ? "/" : parent_display,
                             O_DIRECTORY);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return DeviceFileTarget{std::move(*parent), std::move(name)};
}

}  // namespace

Result<const OpenedPath*> DeviceFileScope::root(DeviceFileMode mode) {
  std::optional<OpenedPath>& slot = mode == DeviceFileMode::Full ? full_ : ondrel_;
  if (!slot) {
    if (mode == DeviceFileMode::Ondrel) {
      auto opened = open_ondrel_home_root();
      if (!opened) return std::unexpected(std::move(opened.error()));
      slot = std::move(*opened);
    } else {
      FileDescriptor fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return foundation::fail(DaemonError::io(errno));
      slot = OpenedPath{std::move(fd), "/"};
    }
  }
  return &*slot;
}

Result<OpenedPath> resolve_existing_device_file_path(DeviceFileScope& scope, std::string_view mode_text,
                                                     std::string_view path) {
  auto mode = normalize_device_file_mode(mode_text);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto display = normalize_device_file_path(*mode, path);
  if (!display) return std::unexpected(std::move(display.error()));
  auto root = scope.root(*mode);
  if (!root) return std::unexpected(std::move(root.error()));
  return open_checked(*mode, **root, *display, 0);
}

Result<DeviceFileTarget> resolve_new_device_file_path(DeviceFileScope& scope, std::string_view mode,
                                                      std::string_view path) {
  return resolve_target(scope, mode, path, "a file or directory name is required");
}

Result<DeviceFileTarget> resolve_device_file_path_for_delete(DeviceFileScope& scope, std::string_view mode,
                                                             std::string_view path) {
  auto target = resolve_target(scope, mode, path, "refusing to delete a file-manager root");
  if (!target) return target;
  struct stat info {};
  if (::fstatat(target->parent.fd.get(), target->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return foundation::fail(DaemonError::io(errno));
  }
  return target;
}

Status reject_unsafe_existing_write_target(DeviceFileMode mode, const DeviceFileTarget& target) {
  struct stat info {};
  if (::fstatat(target.parent.fd.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return foundation::fail(DaemonError::io(errno));
  }
  if (S_ISLNK(info.st_mode)) return foundation::fail_message("refusing to overwrite a symbolic link");
  // Not a link, so the target's real path is its parent's real path and its own name.
  if (mode == DeviceFileMode::Full) return reject_restricted_full_filesystem_path(target.path());
  return {};
}

}  // namespace velk::daemon::bridges
