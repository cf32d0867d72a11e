#include "daemon/foundation/atomic_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <sys/random.h>

#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/request_signature.h"

namespace velk::daemon::foundation {
namespace fs = std::filesystem;

namespace {

fs::path parent_or_current(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool same_bytes(int fd, std::string_view bytes) {
  char buffer[65536];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    const auto count = static_cast<std::size_t>(n);
    if (count > bytes.size() - at || bytes.compare(at, count, std::string_view(buffer, count)) != 0) return false;
    at += count;
  }
}

// Steps 2 to 4 of write_file_atomically.
Status replace_at(int dir_fd, const fs::path& target, std::string_view bytes, const fs::path& temp_path,
                  std::optional<mode_t> mode, std::optional<FileOwner> owner) {
  // Whoever can write in the folder may have left a file or a link at the temporary name: an
  // open that truncated it would write through the link, or into a file someone else holds open.
  if (::unlinkat(dir_fd, temp_path.c_str(), 0) != 0 && errno != ENOENT) return fail(DaemonError::io(errno));
  FileDescriptor file(::openat(dir_fd, temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               mode ? *mode & 0777 : 0666));
  if (!file) return fail(DaemonError::io(errno));
  if (const int error = write_all_bytes(file.get(), bytes); error != 0) return fail(DaemonError::io(error));
  if (owner) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(DaemonError::io(errno));
    if ((info.st_uid != owner->uid || info.st_gid != owner->gid) &&
        ::fchown(file.get(), owner->uid, owner->gid) != 0) {
      return fail(DaemonError::io(errno));
    }
  }
  // After the owner: a change of owner may clear mode bits.
  if (mode && ::fchmod(file.get(), *mode) != 0) return fail(DaemonError::io(errno));
  if (::fsync(file.get()) != 0) return fail(DaemonError::io(errno));
  if (auto closed = file.close(); closed != 0) return fail(DaemonError::io(closed));
  if (::renameat(dir_fd, temp_path.c_str(), dir_fd, target.c_str()) != 0) return fail(DaemonError::io(errno));
  if (dir_fd == AT_FDCWD) return {};
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != EROFS) return fail(DaemonError::io(errno));
  return {};
}

}  // namespace

bool file_holds_exactly(int dir_fd, const fs::path& target, std::string_view bytes, mode_t mode,
                        std::optional<FileOwner> owner) {
  // Non-blocking, so a FIFO planted at the name cannot hold the writer up.
  FileDescriptor file(::openat(dir_fd, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return false;
  if ((info.st_mode & 07777) != mode || static_cast<std::size_t>(info.st_size) != bytes.size()) return false;
  const FileOwner expected = owner.value_or(FileOwner{::geteuid(), ::getegid()});
  if (info.st_uid != expected.uid || info.st_gid != expected.gid) return false;
  return same_bytes(file.get(), bytes);
}

Status write_file_atomically_at(int dir_fd, const fs::path& target, std::string_view bytes,
                                const fs::path& temp_path, std::optional<mode_t> mode,
                                std::optional<FileOwner> owner) {
  // Rewriting what is already there only wears the storage out.
  if (mode && file_holds_exactly(dir_fd, target, bytes, *mode, owner)) return {};
  return replace_at(dir_fd, target, bytes, temp_path, mode, owner);
}

Status write_file_atomically(const fs::path& target, std::string_view bytes, const fs::path& temp_path,
                             std::optional<mode_t> mode, std::optional<FileOwner> owner) {
  if (mode && file_holds_exactly(AT_FDCWD, target, bytes, *mode, owner)) return {};
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(DaemonError::io(ec));
  }
  VELK_TRY(replace_at(AT_FDCWD, target, bytes, temp_path, mode, owner));
  return sync_directory(parent_or_current(target));
}

Result<std::string> random_temp_name(std::string_view prefix) {
  std::array<unsigned char, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return fail(DaemonError::io(errno));
  }
  return std::string(prefix) + hex_text(random.data(), random.size(), false);
}

Status replace_file_keeping_attributes_at(int dir_fd, const fs::path& target, std::string_view bytes,
                                          const std::optional<struct stat>& existing) {
  const std::string temp = VELK_TRY(random_temp_name(".velk-write-"));
  std::optional<mode_t> mode;
  std::optional<FileOwner> owner;
  if (existing) {
    mode = existing->st_mode & 07777;
    owner = FileOwner{existing->st_uid, existing->st_gid};
  }
  auto written = write_file_atomically_at(dir_fd, target, bytes, temp, mode, owner);
  if (!written) ::unlinkat(dir_fd, temp.c_str(), 0);
  return written;
}

fs::path sibling_path(const fs::path& target, std::string_view file_name) {
  fs::path result = target;
  result.replace_filename(fs::path(std::string(file_name)));
  return result;
}

fs::path with_extension(const fs::path& target, std::string_view extension) {
  fs::path result = target;
  result.replace_extension(fs::path(std::string(extension)));
  return result;
}

Status sync_directory(const fs::path& directory) {
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(DaemonError::io(errno));
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return fail(DaemonError::io(errno));
  return {};
}

}  // namespace velk::daemon::foundation
