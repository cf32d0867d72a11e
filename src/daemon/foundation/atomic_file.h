#pragma once
// Replacing a file atomically and durably: write a temporary file beside the target, flush it
// to disk, rename it over the target, then flush the directory so the rename survives a power cut.

#include <filesystem>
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

// 1. Creates the target's parent folders (0777 before the umask).
//    With a `mode`, a target that already holds `bytes` as this write would leave it (see
//    file_holds_exactly) is left alone: nothing is written or flushed.
// 2. Removes whatever is at `temp_path` (a stale temporary file, or a link planted there), then
//    creates it afresh, never through a link (O_EXCL, O_NOFOLLOW), with `mode` from the start
//    (without one: 0666 before the umask), so its bytes are never readable beyond `mode`.
// 3. Writes `bytes`; gives it `owner` when one is given and `mode` exactly, through the open
//    file; flushes it to disk.
// 4. Renames it over `target`, then flushes the target's folder.
// Every failure is `Io`. A temporary file left by a failure after step 2 is not removed.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                             const std::filesystem::path& temp_path, std::optional<mode_t> mode,
                             std::optional<FileOwner> owner = std::nullopt);

// Whether `target` below `dir_fd` (AT_FDCWD: a path) is a regular file, reached without a link
// and with no other name, that holds exactly `bytes` with `mode` and the owner that a write would
// give it: `owner`, else this process's effective user and group.
bool file_holds_exactly(int dir_fd, const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                        std::optional<FileOwner> owner = std::nullopt);

// The check of step 1 and steps 2 to 4 relative to the open folder `dir_fd` (`target` and `temp_path` are names in it;
// AT_FDCWD takes them as paths and leaves the folder flush to the caller), for a writer that
// must not follow links on the way to the folder. Creates no folders.
Status write_file_atomically_at(int dir_fd, const std::filesystem::path& target, std::string_view bytes,
                                const std::filesystem::path& temp_path, std::optional<mode_t> mode,
                                std::optional<FileOwner> owner = std::nullopt);

// `prefix` followed by 16 random hex digits: a temporary name no one can have staged a file or a
// link at in advance. `Io` when the kernel gives no random bytes.
Result<std::string> random_temp_name(std::string_view prefix);

// Replaces `target` below `dir_fd` by write_file_atomically_at under a random ".velk-write-" name,
// giving the new file the owner, group and mode of `existing` (the target as fstatat saw it);
// without one, 0666 less the umask. A failure removes the temporary file.
Status replace_file_keeping_attributes_at(int dir_fd, const std::filesystem::path& target, std::string_view bytes,
                                          const std::optional<struct stat>& existing);

// `target` with its last component replaced by `file_name` (same folder).
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view file_name);

// `target` with its extension replaced ("a.json" + "tmp" -> "a.tmp"; "a.json" + "json.tmp" ->
// "a.json.tmp"; a name without an extension, ".env" too, gets it appended: ".env.tmp").
std::filesystem::path with_extension(const std::filesystem::path& target, std::string_view extension);

// Flushes a folder's entries (renames, creations) to disk.
Status sync_directory(const std::filesystem::path& directory);

}  // namespace velk::daemon::foundation
