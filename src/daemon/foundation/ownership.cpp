#include "daemon/foundation/ownership.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velk::daemon::foundation {

namespace {

Status give_owner_of(const struct stat& root, int dir_fd, const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail_message("path contains a NUL byte and cannot be re-owned");
  }
  if (::fchownat(dir_fd, path.c_str(), root.st_uid, root.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(DaemonError::io(errno));
  }
  return {};
}

}  // namespace

Status sync_path_owner_with_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return fail(DaemonError::io(errno));
  return give_owner_of(info, AT_FDCWD, path);
}

Status sync_path_owner_with_root_at(int root_fd, int dir_fd, const std::filesystem::path& name) {
  struct stat info {};
  if (::fstat(root_fd, &info) != 0) return fail(DaemonError::io(errno));
  return give_owner_of(info, dir_fd, name);
}

}  // namespace velk::daemon::foundation
