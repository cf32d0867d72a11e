#pragma once
// Copying one file's contents, the building block of the backup and tree-copy helpers.

#include <cerrno>
#include <filesystem>
#include <functional>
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

// Test seam for a disk that fills up: while the guard lives, the first copy (file or tree entry)
// whose target satisfies `matches` writes half its bytes and then fails with `error_number`.
class ScopedCopyFault {
 public:
  explicit ScopedCopyFault(std::function<bool(const std::filesystem::path& target)> matches, int error_number = ENOSPC);
  ~ScopedCopyFault();
  ScopedCopyFault(const ScopedCopyFault&) = delete;
  ScopedCopyFault& operator=(const ScopedCopyFault&) = delete;
  // Whether the fault has fired.
  bool fired() const;
};

}  // namespace velk::daemon::foundation
