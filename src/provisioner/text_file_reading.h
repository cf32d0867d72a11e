#pragma once
// Reading a whole file as UTF-8 text.

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

// The file's bytes when they are valid UTF-8. Failure: `Io` with the reader's text naming the
// file ("Is a directory (os error 21) (path: ...)", "stream did not contain valid UTF-8 (path: ...)").
daemon::foundation::Result<std::string> read_utf8_text_file(const std::filesystem::path& path);
// The same, with none where nothing is at the path (no file, or no folder on the way).
daemon::foundation::Result<std::optional<std::string>> read_utf8_text_file_if_present(const std::filesystem::path& path);

}  // namespace velk::provisioner
