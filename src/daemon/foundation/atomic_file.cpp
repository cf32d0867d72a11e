#include "daemon/foundation/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/request_signature.h"
#include "daemon/foundation/unix_time.h"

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

std::atomic<bool> g_unnamed_files_unavailable{false};

// A file system without unnamed files answers O_TMPFILE with one of these.
bool lacks_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Gives the unnamed file `fd` the name `name` in `folder`. Through its /proc link, which needs no
// privilege; without /proc mounted, by the descriptor itself, which needs CAP_DAC_READ_SEARCH.
int link_unnamed(int fd, int folder, const char* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  return ::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Removes what writers of this process's user that died before their rename left in `folder`:
// regular files whose names `stale` matches, owned by this process's user, whose name appeared
// over a minute ago. The age is the change time, which naming a file sets (its mtime may be
// minutes old after a slow fill and fsync). Another account's files stay, whatever their names.
void remove_stale_temporaries(int folder, StaleTempName stale) {
  FileDescriptor listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return;
  DIR* listing = ::fdopendir(listed.get());
  if (listing == nullptr) return;
  listed.release();
  const auto now = static_cast<std::int64_t>(now_unix_seconds());
  const uid_t self = ::geteuid();
  while (const dirent* entry = ::readdir(listing)) {
    if (!stale(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == self && now - static_cast<std::int64_t>(info.st_ctim.tv_sec) > 60) {
      (void)::unlinkat(folder, entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

Status write_bytes_with_attributes(int fd, std::string_view bytes, std::optional<mode_t> mode,
                                   std::optional<FileOwner> owner) {
  if (const int error = write_all_bytes(fd, bytes); error != 0) return fail(DaemonError::io(error));
  if (owner) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(DaemonError::io(errno));
    if ((info.st_uid != owner->uid || info.st_gid != owner->gid) && ::fchown(fd, owner->uid, owner->gid) != 0) {
      return fail(DaemonError::io(errno));
    }
  }
  // After the owner: a change of owner may clear mode bits.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(DaemonError::io(errno));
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

ScopedUnnamedFilesUnavailable::ScopedUnnamedFilesUnavailable() { g_unnamed_files_unavailable.store(true); }
ScopedUnnamedFilesUnavailable::~ScopedUnnamedFilesUnavailable() { g_unnamed_files_unavailable.store(false); }

Status replace_file_at(int dir_fd, const fs::path& target, const fs::path& temp_path, mode_t create_mode,
                       const std::function<Status(int fd)>& fill, StaleTempName stale) {
  FileDescriptor folder(::openat(dir_fd, parent_or_current(temp_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(DaemonError::io(errno));
  const fs::path temp_name = temp_path.filename();
  const char* name = temp_name.c_str();
  FileDescriptor file;
  if (!g_unnamed_files_unavailable.load()) {
    file = FileDescriptor(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode & 0777));
    if (!file && !lacks_unnamed_files(errno)) return fail(DaemonError::io(errno));
  }
  const bool named_from_start = !file;
  // Whoever can write in the folder may have left a file or a link at the temporary name: an
  // open that truncated it would write through the link, or into a file someone else holds open.
  const auto clear_name = [&]() -> Status {
    if (::unlinkat(folder.get(), name, 0) != 0 && errno != ENOENT) return fail(DaemonError::io(errno));
    return {};
  };
  // Also where the file is unnamed: a writer that died between naming it and the rename left it.
  if (stale != nullptr) remove_stale_temporaries(folder.get(), stale);
  if (named_from_start) {
    VELK_TRY(clear_name());
    file = FileDescriptor(
        ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode & 0777));
    if (!file) return fail(DaemonError::io(errno));
  }
  bool named = named_from_start;
  auto replaced = [&]() -> Status {
    VELK_TRY(fill(file.get()));
    if (::fsync(file.get()) != 0) return fail(DaemonError::io(errno));
    if (!named) {
      VELK_TRY(clear_name());
      if (const int error = link_unnamed(file.get(), folder.get(), name); error != 0) return fail(DaemonError::io(error));
      named = true;
    }
    if (const int error = file.close(); error != 0) return fail(DaemonError::io(error));
    // A failed rename leaves the new file at its temporary name, for the caller to remove or not.
    named = false;
    if (::renameat(folder.get(), name, dir_fd, target.c_str()) != 0) return fail(DaemonError::io(errno));
    return {};
  }();
  if (!replaced) {
    if (named) (void)::unlinkat(folder.get(), name, 0);
    return replaced;
  }
  // Some file systems cannot flush a folder; the rename itself has happened.
  if (::fsync(folder.get()) != 0 && errno != EINVAL && errno != EROFS) return fail(DaemonError::io(errno));
  return {};
}

namespace {
Status replace_with_bytes(int dir_fd, const fs::path& target, std::string_view bytes, const fs::path& temp_path,
                          std::optional<mode_t> mode, std::optional<FileOwner> owner, StaleTempName stale) {
  return replace_file_at(
      dir_fd, target, temp_path, mode.value_or(0666),
      [&](int fd) { return write_bytes_with_attributes(fd, bytes, mode, owner); }, stale);
}
}  // namespace

Status write_file_atomically_at(int dir_fd, const fs::path& target, std::string_view bytes,
                                const fs::path& temp_path, std::optional<mode_t> mode,
                                std::optional<FileOwner> owner, StaleTempName stale) {
  // Rewriting what is already there only wears the storage out.
  if (mode && file_holds_exactly(dir_fd, target, bytes, *mode, owner)) return {};
  return replace_with_bytes(dir_fd, target, bytes, temp_path, mode, owner, stale);
}

Status write_file_atomically(const fs::path& target, std::string_view bytes, const fs::path& temp_path,
                             std::optional<mode_t> mode, std::optional<FileOwner> owner) {
  if (mode && file_holds_exactly(AT_FDCWD, target, bytes, *mode, owner)) return {};
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(DaemonError::io(ec));
  }
  return replace_with_bytes(AT_FDCWD, target, bytes, temp_path, mode, owner, nullptr);
}

bool is_write_temp_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".velk-write-";
  return name.size() == kPrefix.size() + 16 && name.starts_with(kPrefix) &&
         name.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string_view::npos;
}

Result<std::string> random_temp_name(std::string_view prefix) {
  std::array<unsigned char, 8> random{};
  VELK_TRY(fill_random(random));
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
  auto written = write_file_atomically_at(dir_fd, target, bytes, temp, mode, owner, is_write_temp_name);
  if (!written) (void)::unlinkat(dir_fd, temp.c_str(), 0);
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
