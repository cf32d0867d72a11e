#pragma once
// A single-file artifact written beside the file it will replace, ready for a rename over it.

#include <filesystem>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::updates {

// The target with its extension replaced by "velk-update-{unix seconds}" (appended when the
// name has none).
std::filesystem::path staged_update_path(const std::filesystem::path& target);

// Writes `bytes` to staged_update_path(target) with mode 0755, creating the target's folder. The
// file is always made fresh through a temporary file created O_EXCL|O_NOFOLLOW and renamed over
// the staged name: the target's folder may be writable by a less trusted account, and a link
// planted at the predictable staged name must never be written through. Returns the staged path.
foundation::Result<std::filesystem::path> stage_update_artifact(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velk::daemon::updates
