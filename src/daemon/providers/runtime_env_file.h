#pragma once
// Reading the agent runtime's ".env". The runtime owns the folder it lies in, so a link there may
// point anywhere, a root-only file too: the file is never read through a link.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::providers {

struct RuntimeEnvFile {
  enum class Found {
    Nothing,  // its metadata cannot be read (a missing file)
    Link,     // a symbolic link, not followed: it counts as no file (logged as a warning)
    File,
  };
  Found found = Found::Nothing;
  std::string text;  // the bytes of a File, else empty
  uid_t owner = 0;   // of a File
  gid_t group = 0;
};

// `Io` when a file is there but cannot be read (not a regular file, too large, ...).
foundation::Result<RuntimeEnvFile> read_runtime_env_file(const std::filesystem::path& path);

}  // namespace velk::daemon::providers
