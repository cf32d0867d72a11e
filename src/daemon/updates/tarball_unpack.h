#pragma once
// Unpacking a tarball artifact from memory into its staging folder, where nothing in it may reach
// outside that folder.

#include <filesystem>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

// Unpacks `bytes` (a gzip stream holding a tar archive when they start with 1f 8b, else a plain
// tar archive) into the existing folder `destination`. Only folders, regular files and links that
// stay inside it are written; any other entry fails the whole unpack with an I/O error "update
// artifact entry '{name}' refused: {reason}": an absolute name or a ".." component, a symbolic
// link whose target is absolute or climbs out, a hard link whose target is absolute or has a ".."
// component, a device, a FIFO or a socket. Modes lose set-user-id, set-group-id and sticky bits;
// owners and extended attributes are not restored; modification times are. What was written
// before a failure stays.
foundation::Status unpack_update_tarball(std::string_view bytes, const std::filesystem::path& destination);

}  // namespace velk::daemon::updates
