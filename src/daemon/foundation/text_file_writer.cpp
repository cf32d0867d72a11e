#include "daemon/foundation/text_file_writer.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation {

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(DaemonError::io(ec));
  }
  return write_text_file_in_existing_folder(path, text);
}

Status write_text_file_in_existing_folder(const std::filesystem::path& path, std::string_view text) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return fail(DaemonError::io(errno));
  if (const int error = write_all_bytes(file.get(), text); error != 0) return fail(DaemonError::io(error));
  if (const int error = file.close(); error != 0) return fail(DaemonError::io(error));
  return {};
}

}  // namespace velk::daemon::foundation
