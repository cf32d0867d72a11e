#pragma once
// Plain (non-atomic) text file writing.

#include <filesystem>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Creates the parent folders (0777 before the umask), then writes the file as
// write_text_file_in_existing_folder does.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

// Creates or truncates the file and writes the text; a missing folder is an Io error. A new file
// gets 0666 before the umask; an existing one keeps mode and owner. A symbolic link at the path
// is refused, not followed.
Status write_text_file_in_existing_folder(const std::filesystem::path& path, std::string_view text);

// How write_regular_file_at treats what is already there: cut to nothing first, added to at its
// end, or refused (EEXIST) so that only a new file is written.
enum class RegularFileWrite { Truncate, Append, CreateNew };

// The same for `name` inside the open folder `dir_fd`, in place, with the OS error as a number (0
// on success). Only a regular file is written: a FIFO or device planted at the name is refused with
// EINVAL instead of blocking the writer or writing into the device; a link there gives ELOOP.
int write_regular_file_at(int dir_fd, const char* name, std::string_view bytes,
                          RegularFileWrite how = RegularFileWrite::Truncate);

}  // namespace velk::daemon::foundation
