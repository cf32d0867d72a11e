#pragma once

#include <cerrno>
// Working below a folder through descriptors, so that what was checked is what is then used: a
// name opened without following a link, a relative path walked one component at a time, and the
// real path of an opened descriptor read back from the kernel rather than from a path string.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation {

// How an open may look names up. `CachedOnly` is for a thread that must never wait on a file
// system: the kernel walks only what its caches hold (RESOLVE_CACHED) and fails with EAGAIN where
// a step would need the disk or a file system's server. A kernel without openat2 or
// RESOLVE_CACHED gives EAGAIN for every such open, so the work goes where waiting is allowed.
enum class LookupMode { Any, CachedOnly };

// openat2(`dir_fd`, `path`, `flags` | O_CLOEXEC, `resolve`), RESOLVE_CACHED added in `CachedOnly`;
// EINTR retried. An invalid descriptor with errno set on failure: EAGAIN in `CachedOnly` means
// "would wait" and nothing else (a rename racing the walk reads the same and is retried there).
// Where openat2 itself is refused (ENOSYS before Linux 5.6; EPERM, EINVAL or E2BIG from a seccomp
// profile older than the call) errno is ENOSYS, or EAGAIN in `CachedOnly`, and every caller takes
// its fallback. The refusal is told apart from a failure of this open by an open that cannot fail
// otherwise, and once found it is remembered for the whole process.
FileDescriptor open_resolved(int dir_fd, const char* path, int flags, std::uint64_t resolve,
                             LookupMode mode = LookupMode::Any);

// Whether `error`, the errno an `open_resolved` in `LookupMode::Any` failed with, says openat2 is
// refused here, so the caller takes its plain-open fallback.
inline bool openat2_refused_here(int error) { return error == ENOSYS; }

// Opens the single component `name` of the folder `dir_fd`, which lies on `dir_device`, with
// `flags` (O_CLOEXEC added), never crossing into a file system mounted there: the kernel's walk
// stops at the mount point (EXDEV) before the mounted file system is asked anything. Where openat2
// is refused the open goes ahead plainly, and what it opened counts as mounted (EXDEV) when it is
// the root of a mount (a bind mount from the same file system too; statx, Linux 5.8 on) or lies on
// another device; where statx is refused as well only the device tells, and another failure of it
// fails the open. ".." fails with EXDEV where the folder above has a file system mounted on it.
// An invalid descriptor with errno set on failure.
FileDescriptor open_on_same_mount(int dir_fd, const char* name, int flags, dev_t dir_device);

// A folder opened for one use (invalid where it is missing or refused, `error` the errno), or word
// that a `CachedOnly` open would have waited and must be done again where waiting is allowed.
struct FolderOpening {
  FileDescriptor fd;
  bool would_wait = false;
  int error = 0;
};

// Opens the folder `path` (O_PATH | O_DIRECTORY) with open_resolved. In `CachedOnly` it would wait
// where a step was not in the caches (EAGAIN), or where it met a link that `resolve` refuses
// (RESOLVE_NO_SYMLINKS): the slower walk that may take that link is for where waiting is allowed.
// errno is that of the failed open.
FolderOpening open_folder_resolved(int dir_fd, const char* path, std::uint64_t resolve, LookupMode mode);

// Opens the single component `name` below the folder `dir_fd` without following a link there
// (`flags` plus O_NOFOLLOW and O_CLOEXEC; `mode` for O_CREAT). Failures are `Io`, their
// error_number() the errno.
Result<FileDescriptor> open_name_below(int dir_fd, const char* name, int flags, mode_t mode = 0);

// Opens `relative` below `dir_fd` one component at a time, following no link on the way: every
// folder with O_DIRECTORY, the last component with `last_flags`. Empty and "." components are
// skipped (an empty path opens `dir_fd`'s own folder); ".." or an absolute path is EINVAL, so the
// walk never leaves the folder. The `Io` error of the first failing step otherwise.
Result<FileDescriptor> open_path_below(int dir_fd, const std::filesystem::path& relative, int last_flags);

// Makes the folder `name` in `dir_fd` unless an entry is there already (mkdirat never follows the
// name it makes; `mode` before the umask), then opens it as open_name_below does, with `flags` plus
// O_DIRECTORY. Failures are `Io`.
Result<FileDescriptor> make_folder_below(int dir_fd, const char* name, int flags, mode_t mode = 0777);

// True when the entry `name` of `dir_fd` is itself a symbolic link.
bool is_link_below(int dir_fd, const char* name);

// Where a walk of folders stopped: the errno, and the component's path as the caller shows it.
struct FolderWalkFailure {
  int error = 0;
  std::filesystem::path at;
  bool link = false;  // a symbolic link stood there
  // "refusing to follow the symbolic link at {at}" for a link, else the `Io` error naming `at`.
  DaemonError to_error() const;
};

// Opens the folders of `relative` below `dir_fd` one at a time (O_RDONLY | O_DIRECTORY, never
// through a link), making each missing one first when `create`. `shown` is `dir_fd`'s path as
// failures name it. Empty and "." components are skipped; ".." or an absolute path is EINVAL.
std::expected<FileDescriptor, FolderWalkFailure> walk_folders_below(int dir_fd, const std::filesystem::path& shown,
                                                                    const std::filesystem::path& relative,
                                                                    bool create);

// Opens the folder at `path` (made absolute) from "/", one component at a time, O_RDONLY. A link on
// the way is followed only where it stands in a folder that root owns and that neither group nor
// others may write, since only root can have put it there; a link in any other folder (one that
// an agent account owns or may write) is refused ("refusing to follow the symbolic link at
// {path}"). Missing folders are made first (`mode` before the umask) when `create`.
std::expected<FileDescriptor, FolderWalkFailure> open_folder_refusing_planted_links(const std::filesystem::path& path,
                                                                                   bool create, mode_t mode = 0777);

// The absolute path of the object that `fd` refers to, as the kernel reports it now
// ("/proc/self/fd/N"). Failures are `Io` (ENOENT for a descriptor that names no place in the tree).
Result<std::filesystem::path> descriptor_real_path(int fd);

}  // namespace velk::daemon::foundation
