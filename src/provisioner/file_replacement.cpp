#include "provisioner/file_replacement.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::provisioner {

namespace fs = std::filesystem;
using daemon::foundation::DaemonError;
using daemon::foundation::FileDescriptor;
using daemon::foundation::Status;

namespace {

std::unexpected<DaemonError> os_failure(int error) { return std::unexpected(DaemonError::io(error)); }

Status rewrite_in_place(int dir_fd, const std::string& name, std::string_view content) {
  FileDescriptor fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  if (int error = daemon::foundation::write_all_bytes(fd.get(), content)) return os_failure(error);
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  if (int error = fd.close()) return os_failure(error);
  return {};
}

}  // namespace

Status replace_file_keeping_attributes(const fs::path& path, std::string_view content) {
  // The folder may be an agent account's (its home): reached without a planted link, and the
  // file's own name never followed.
  const fs::path folder_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto folder = daemon::foundation::open_folder_refusing_planted_links(folder_path, false);
  if (!folder) {
    if (folder.error().link) return std::unexpected(folder.error().to_error());
    return os_failure(folder.error().error);
  }
  const int dir = folder->get();
  const std::string name = path.filename().string();
  struct stat existing {};
  const bool exists = ::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // A file that cannot be looked at is not taken for a new one: its owner and mode would be lost.
  if (!exists && errno != ENOENT) return os_failure(errno);
  if (exists && S_ISLNK(existing.st_mode)) {
    return daemon::foundation::fail_message("refusing to follow the symbolic link at " + path.string());
  }
  if (exists && !S_ISREG(existing.st_mode)) return os_failure(EINVAL);
  if (exists && existing.st_uid != ::geteuid() && ::geteuid() != 0) return rewrite_in_place(dir, name, content);

  auto written = daemon::foundation::replace_file_keeping_attributes_at(
      dir, name, content, exists ? std::optional<struct stat>(existing) : std::nullopt);
  // Only root may give the new file another account's owner: otherwise the file is rewritten in place.
  if (!written && exists && written.error().error_number() == EPERM) return rewrite_in_place(dir, name, content);
  return written;
}

}  // namespace velk::provisioner
