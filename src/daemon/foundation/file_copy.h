#pragma once
// Copying one file's contents, the building block of the backup and tree-copy helpers.

#include <cerrno>
#include <filesystem>
#include <functional>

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

// Replaces `target` whole by a copy of `source` (a regular file; a link at the source is followed),
// so that a crash leaves the old file or the new one and nothing else: replace_file_at copies the
// bytes into an unnamed file beside it, gives it `mode` and renames it over the target through the
// name ".{name}.velk-new", clearing that name first (what a copy of this target that died left
// there); no other file of the folder is touched. Follow treats the target as an in-place copy
// would: a link at the target is followed and the file it names replaced, keeping that file's
// owner and group where the process may give them; Replace puts a fresh file of this process's in
// the name's place, link or not. A failed copy leaves no temporary file. Failures are `Io`.
Status replace_file_with_copy(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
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
