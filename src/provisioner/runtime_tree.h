#pragma once
// Opening a path of the runtime tree for a change as root: only when its real path lies inside
// the real runtime root, and reached from that root one component at a time without following
// any link, so a link swapped in meanwhile cannot redirect the change.

#include <sys/stat.h>

#include <filesystem>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::provisioner {

struct RuntimeTreeEntry {
  enum class Where {
    Missing,   // the path does not exist (a dangling link included)
    Outside,   // its real path lies outside the runtime tree
    Vanished,  // it existed, then disappeared before it could be opened
    Inside,    // opened: `fd` and `info` are set
  };
  Where where = Where::Missing;
  daemon::foundation::FileDescriptor fd;
  struct stat info {};
};

// An `Io` error when the path cannot be resolved or opened for another reason (a link raced in:
// ELOOP).
daemon::foundation::Result<RuntimeTreeEntry> open_runtime_tree_entry(const std::filesystem::path& runtime_root,
                                                                     const std::filesystem::path& target);

}  // namespace velk::provisioner
