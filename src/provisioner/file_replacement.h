#pragma once
// Replacing a file's content through a temporary sibling and a rename, keeping what the old file
// had: its owner, group and mode.

#include <filesystem>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

// A missing file is created with the process's default mode (0666 before the umask); the folder
// is not created. The folder is reached without following a link an agent account could have
// planted, and a link at the file's own name is refused ("refusing to follow the symbolic link at
// {path}"), never followed to replace its target. Where the owner or group cannot be kept (not
// running as root), the file is rewritten in place instead. Failures are `Io` (the OS error
// alone, naming no path) or that refusal, a Message.
daemon::foundation::Status replace_file_keeping_attributes(const std::filesystem::path& path, std::string_view content);

}  // namespace velk::provisioner
