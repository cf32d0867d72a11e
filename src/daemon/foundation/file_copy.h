#pragma once
// Copying one file's contents, the building block of the backup and tree-copy helpers.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

enum class SymlinkAtTarget {
  Follow,   // write through a link at the target, as an ordinary open does
  Replace,  // remove the link and create a regular file in its place
};

// Copies `source`'s contents (a link at the source is followed; it must be a regular file) to `target`, creating it or
// truncating it, then sets the target's permission bits to `mode`. Failures are `Io`.
Status copy_file_contents(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                          SymlinkAtTarget at_target);

}  // namespace velk::daemon::foundation
