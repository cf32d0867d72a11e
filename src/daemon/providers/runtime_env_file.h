#pragma once
// Reading the agent runtime's ".env". The runtime owns the folder it lies in, so a link there may
// point anywhere, a root-only file too: the file is never read through a link.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::providers {

struct RuntimeEnvFile {
  std::string text;
  uid_t owner = 0;
  gid_t group = 0;
};

// The file's bytes with its owner and group. None when its metadata cannot be read (a missing
// file), and none, with a warning, when it is a symbolic link. `Io` when it cannot be read.
foundation::Result<std::optional<RuntimeEnvFile>> read_runtime_env_file(const std::filesystem::path& path);

}  // namespace velk::daemon::providers
