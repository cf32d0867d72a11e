#pragma once
// Giving a path the owner and group of a reference folder.

#include <filesystem>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Reads the owner and group of `root` (following links) and gives them to `path`. A symbolic link
// at `path` is re-owned itself, never its target. The mode stays. A path holding a NUL byte fails
// with Message "path contains a NUL byte and cannot be re-owned"; other failures are `Io`.
Status sync_path_owner_with_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The same through descriptors: the owner and group of the folder `root_fd` go to the entry `name`
// of the folder `dir_fd`, the entry itself (never followed), with no path walked on the way.
Status sync_path_owner_with_root_at(int root_fd, int dir_fd, const std::filesystem::path& name);

}  // namespace velk::daemon::foundation
