#pragma once
// Plain (non-atomic) text file writing.

#include <filesystem>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Creates the parent folders (0777 before the umask), then creates or truncates the file and
// writes the text. A new file gets 0666 before the umask; an existing one keeps mode and owner.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace velk::daemon::foundation
