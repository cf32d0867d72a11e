#pragma once
// Backups taken before an update replaces a file or a folder, and their restoration.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Creates the backup folder with its missing parents and makes it root's alone (0700).
Status prepare_backup_dir(const std::filesystem::path& backup_dir);

// Copies an existing regular file (links followed) to "{label}-{now}-backup" in `backup_dir`
// (every "/" of the label turned into "-"), mode 0755, and returns the copy's path.
// A missing file: Message "cannot update {label} because {path} does not exist".
Result<std::filesystem::path> backup_existing_file(const std::filesystem::path& path,
                                                   const std::filesystem::path& backup_dir, std::string_view label);

inline constexpr mode_t kRestoredFileMode = 0755;

// Puts a copy of the backup in the target's place (replace_file_with_copy, links at the target
// followed) with `mode`.
Status restore_backup_file(const std::filesystem::path& backup, const std::filesystem::path& target,
                           mode_t mode = kRestoredFileMode);

// Copies an existing folder tree to "setup-ui-{now}-backup" in `backup_dir` and returns its path.
// A missing folder: Message "cannot update setup-ui because {path} does not exist".
Result<std::filesystem::path> backup_existing_directory(const std::filesystem::path& path,
                                                        const std::filesystem::path& backup_dir);

// Replaces the target tree by a copy of the backup tree, built beside it and swapped in whole
// (replace_directory_tree).
Status restore_backup_directory(const std::filesystem::path& backup, const std::filesystem::path& target);

}  // namespace velk::daemon::foundation
