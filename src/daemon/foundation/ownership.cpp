#include "daemon/foundation/ownership.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace velk::daemon::foundation {

Status sync_path_owner_with_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return fail(DaemonError::io(errno));
  if (path.native().find('\0') != std::string::npos) {
    return fail_message("path contains a NUL byte and cannot be re-owned");
  }
  if (::lchown(path.c_str(), info.st_uid, info.st_gid) != 0) return fail(DaemonError::io(errno));
  return {};
}

}  // namespace velk::daemon::foundation
