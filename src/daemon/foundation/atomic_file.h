#pragma once
// Replacing a file atomically and durably: write an unnamed file beside the target, flush it to
// disk, name it and rename it over the target, then flush the directory so the rename survives a
// power cut.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Names of the temporary files of one kind of writer, which only a writer that died midway leaves
// behind (see replace_file_at).
using StaleTempName = bool (*)(std::string_view name);

// The one way a file is replaced whole, so that a crash at any moment leaves the old file or the
// new one and no temporary file:
// 1. The new file is made unnamed in the folder of `temp_path` (O_TMPFILE), with `create_mode`
//    (before the umask) from the start, so that its bytes are never readable beyond it.
// 2. `fill` writes its bytes and attributes through the descriptor; it is flushed to disk.
// 3. It is linked at `temp_path` (whatever was there is removed first, never followed), renamed
//    over `target`, and the folder is flushed.
// On a file system without unnamed files the file is created at `temp_path` in step 1 instead
// (after removing whatever was there; O_EXCL, O_NOFOLLOW). With a `stale` rule, the regular files
// of that folder whose names it matches, that this process's user owns and whose names appeared
// (ctime) over a minute ago are removed first: what writers that died left there (named from the
// start, or between step 3's link and rename). A failure before the rename leaves nothing; a
// failed rename leaves the new file at `temp_path`.
// `target` and `temp_path` are relative to `dir_fd` (AT_FDCWD: paths). Every failure is `Io`.
Status replace_file_at(int dir_fd, const std::filesystem::path& target, const std::filesystem::path& temp_path,
                       mode_t create_mode, const std::function<Status(int fd)>& fill, StaleTempName stale = nullptr);

// Creates the target's parent folders (0777 before the umask), then writes it as
// write_file_atomically_at does, through replace_file_at: `bytes`, `owner` when one is given, and
// `mode` exactly (without one: 0666 before the umask).
// With a `mode`, a target that already holds `bytes` as this write would leave it (see
// file_holds_exactly) is left alone: nothing is written or flushed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_path, std::optional<mode_t> mode,
                             std::optional<FileOwner> owner = std::nullopt);

// Whether `target` below `dir_fd` (AT_FDCWD: a path) is a regular file, reached without a link
// and with no other name, that holds exactly `bytes` with `mode` and the owner that a write would
// give it: `owner`, else this process's effective user and group.
bool file_holds_exactly(int dir_fd, const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                        std::optional<FileOwner> owner = std::nullopt);

// write_file_atomically relative to the open folder `dir_fd` (`target` and `temp_path` are names
// in it), for a writer that must not follow links on the way to the folder. Creates no folders.
Status write_file_atomically_at(int dir_fd, const std::filesystem::path& target, std::string_view bytes,
                                const std::filesystem::path& temp_path, std::optional<mode_t> mode,
                                std::optional<FileOwner> owner = std::nullopt, StaleTempName stale = nullptr);

// `prefix` followed by 16 random hex digits: a temporary name no one can have staged a file or a
// link at in advance. `Io` when the kernel gives no random bytes.
Result<std::string> random_temp_name(std::string_view prefix);

// Replaces `target` below `dir_fd` by write_file_atomically_at under a random ".velk-write-" name
// (is_write_temp_name), giving the new file the owner, group and mode of `existing` (the target as
// fstatat saw it); without one, 0666 less the umask. A failure leaves no temporary file.
Status replace_file_keeping_attributes_at(int dir_fd, const std::filesystem::path& target, std::string_view bytes,
                                          const std::optional<struct stat>& existing);

// ".velk-write-" followed by 16 lowercase hex digits, as random_temp_name makes them.
bool is_write_temp_name(std::string_view name);

// Test seam: while the guard lives, replace_file_at writes as on a file system without unnamed
// files.
class ScopedUnnamedFilesUnavailable {
 public:
  ScopedUnnamedFilesUnavailable();
  ~ScopedUnnamedFilesUnavailable();
  ScopedUnnamedFilesUnavailable(const ScopedUnnamedFilesUnavailable&) = delete;
  ScopedUnnamedFilesUnavailable& operator=(const ScopedUnnamedFilesUnavailable&) = delete;
};

// `target` with its last component replaced by `file_name` (same folder).
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view file_name);

// `target` with its extension replaced ("a.json" + "tmp" -> "a.tmp"; "a.json" + "json.tmp" ->
// "a.json.tmp"; a name without an extension, ".env" too, gets it appended: ".env.tmp").
std::filesystem::path with_extension(const std::filesystem::path& target, std::string_view extension);

// Flushes a folder's entries (renames, creations) to disk.
Status sync_directory(const std::filesystem::path& directory);

}  // namespace velk::daemon::foundation
