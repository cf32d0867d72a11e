#pragma once
// The Ondrel home root: the agent runtime's home, to which Ondrel-mode file access is confined,
// with the ".velk_data" tree ("Projects", "Sessions") that it always holds. The agent account can
// change everything below the root, so the tree is made and re-owned through descriptors, and a
// link there that leads out of the root is refused rather than followed.

#include <filesystem>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::bridges {

// An opened object and its real path, read back from the descriptor after it was opened.
struct OpenedPath {
  foundation::FileDescriptor fd;
  std::filesystem::path real_path;
};

// "/var/lib/velk-ondrel/setup/runtime/ondrel/data" below the system root (foundation/system_root.h).
std::filesystem::path ondrel_home_root_location();

// Makes sure the root (with its parents) and ".velk_data/Projects" and ".velk_data/Sessions"
// exist, gives the three folders the root's owner and group, and returns the root opened
// (O_PATH) with its real path. A link at ".velk_data", "Projects" or "Sessions" leading outside the
// root fails with "resolved path escapes the Ondrel Home root" before anything is made or
// re-owned through it. Other failures are `Io`.
foundation::Result<OpenedPath> open_ondrel_home_root();

// The real path of the root, after the same steps; the gateway turns build session folders below it.
foundation::Result<std::filesystem::path> ensure_ondrel_home_root();

}  // namespace velk::daemon::bridges
