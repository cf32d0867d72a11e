#include "daemon/foundation/backup.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <sys/stat.h>

#include "common/file_reader.h"
#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/unix_time.h"

namespace velk::daemon::foundation {
namespace fs = std::filesystem;

namespace {

std::unexpected<DaemonError> missing_source(std::string_view label, const fs::path& path) {
  return fail_message("cannot update " + std::string(label) + " because " + path.string() + " does not exist");
}

}  // namespace

// Backups are root's alone: a backed-up path may be a link that a less trusted account planted
// (the agent's own ".local/bin"), and its target must not become readable to others here.
Status prepare_backup_dir(const fs::path& backup_dir) {
  std::error_code ec;
  fs::create_directories(backup_dir, ec);
  if (ec) return fail(DaemonError::io(ec));
  if (::chmod(backup_dir.c_str(), 0700) != 0) return fail(DaemonError::io(errno));
  return {};
}

Result<fs::path> backup_existing_file(const fs::path& path, const fs::path& backup_dir, std::string_view label) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a path with nothing there is missing; any other failure says why, naming it.
    if (!common::names_nothing_there(errno)) return io_failure(errno, path.string());
    return missing_source(label, path);
  }
  if (!S_ISREG(info.st_mode)) return missing_source(label, path);
  VELK_TRY(prepare_backup_dir(backup_dir));
  std::string name(label);
  std::replace(name.begin(), name.end(), '/', '-');
  const fs::path backup = backup_dir / (name + "-" + std::to_string(now_unix_seconds()) + "-backup");
  VELK_TRY(copy_file_contents(path, backup, info.st_mode & 07777, SymlinkAtTarget::Follow));
  if (::chmod(backup.c_str(), kRestoredFileMode) != 0) return fail(DaemonError::io(errno));
  return backup;
}

Status restore_backup_file(const fs::path& backup, const fs::path& target, mode_t mode) {
  return replace_file_with_copy(backup, target, mode, SymlinkAtTarget::Follow);
}

Result<fs::path> backup_existing_directory(const fs::path& path, const fs::path& backup_dir) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return missing_source("setup-ui", path);
  VELK_TRY(prepare_backup_dir(backup_dir));
  const fs::path backup = backup_dir / ("setup-ui-" + std::to_string(now_unix_seconds()) + "-backup");
  VELK_TRY(copy_directory_tree(path, backup));
  return backup;
}

Status restore_backup_directory(const fs::path& backup, const fs::path& target) {
  return replace_directory_tree(target, [&](const fs::path& staged) { return copy_directory_tree(backup, staged); });
}

}  // namespace velk::daemon::foundation
