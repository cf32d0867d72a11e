#pragma once
// Reading a whole state file with the house guards: opened non-blocking (a FIFO planted at the
// path cannot stall the caller), refused unless it is a regular file, and read up to a cap.

#include <cstddef>
#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// The file's bytes. Every failure is Io: the OS error of open or read, "Is a directory (os error
// 21)" for a folder, "not a regular file" for any other kind, "File too large (os error 27)"
// past `max_bytes`.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace velk::daemon::foundation
