#include "daemon/foundation/text_file_writer.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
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
  if (const int error = write_regular_file_at(AT_FDCWD, path.c_str(), text); error != 0) return fail(DaemonError::io(error));
  return {};
}

int write_regular_file_at(int dir_fd, const char* name, std::string_view bytes, RegularFileWrite how) {
  // Truncated only once known to be a regular file; O_NONBLOCK keeps a FIFO from blocking the open.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  if (how == RegularFileWrite::Append) flags |= O_APPEND;
  if (how == RegularFileWrite::CreateNew) flags |= O_EXCL;
  FileDescriptor file(::openat(dir_fd, name, flags, 0666));
  if (!file) return errno;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  if (how == RegularFileWrite::Truncate && ::ftruncate(file.get(), 0) != 0) return errno;
  if (const int error = write_all_bytes(file.get(), bytes); error != 0) return error;
  return file.close();
}

}  // namespace velk::daemon::foundation
