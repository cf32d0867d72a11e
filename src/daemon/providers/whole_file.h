#pragma once
// Reading a whole file as bytes, for the provider files that count as absent when their metadata
// cannot be read but fail when they exist and cannot be read.

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::providers {

// None when the path's metadata cannot be read (a missing file); `Io` when it cannot be read.
foundation::Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace velk::daemon::providers
