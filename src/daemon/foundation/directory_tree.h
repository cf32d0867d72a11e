#pragma once
// Whole-folder operations: removing a tree and copying one.

#include <filesystem>
#include <functional>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Removes the folder and everything below it (remove_tree_at from its parent folder). A missing
// path is fine; a symbolic link at the path is removed itself (its target untouched); a path that
// is not a folder is an `Io` error.
Status remove_dir_if_exists(const std::filesystem::path& path);

// Removes the entry `name` of the folder `parent_fd`. A folder goes with everything below it,
// walked through descriptors opened with O_DIRECTORY|O_NOFOLLOW, so the removal never leaves it
// even when a folder inside is swapped for a link meanwhile; every other entry, a symbolic link
// included, is removed as a single entry, never what it points to. At most five descriptors are
// held and nothing recurses, whatever the depth: a folder is closed before the walk goes down
// into one of its folders, and reached again through ".." on the way back up, checked by device
// and inode to be the folder it left, so a folder moved out of the tree meanwhile never leads the
// walk out of it, whatever the checks of moves below tell. The first failure ends it (`Io`).
// It never crosses into another mount, as `rm --one-file-system`: the mount points below the entry
// are learned from the mount table first and are never looked up, and every folder is opened
// without crossing a mount point (one made since the table was read included, on a folder the walk
// is already in as well). A mounted file system keeps all it holds, and its mount point and the
// folders above it stay; everything else goes, and the removal then fails (`Io`) with "the file
// system mounted at {path} was left in place" (the first one met, by its real path, and
// " ({n} mounts in all)" past one). Where openat2 is refused, a folder that is the root of a mount
// (one bound from the same file system included) or on another device than the one above it
// counts as mounted; where statx is refused too, only the device tells.
// A folder moved away while the removal walks (renamed, or swapped for a link, which is then
// removed as a link) is left wherever it went, and what it still holds too, but for the one
// removal that may have been under way as it moved: each folder on the way down from the top is
// watched for a move (inotify), and the watches are asked before a folder is listed and before
// each removal in it: by a read of their queue, or past a few hundred such reads with no system
// call while nothing is queued (an io_uring poll of the queue, where io_uring is not refused). A folder the kernel will not watch is checked by its path instead, and one
// whose path the kernel does not show (deeper than it shows, or no /proc) by the folder above it
// through "..". Everything else goes, and the removal fails (`Io`) with "the folder {path} moved away
// during the removal" (where the walk last found it, " ({n} folders in all)" past one) and
// "; the rest was removed", after what a mount left, if any, and "; ". A folder moved within the
// tree is named as well, and removed where it went.
Status remove_tree_at(int parent_fd, const std::string& name);

// Faults a test puts in a removal on purpose, to show what the walk's other checks still hold.
struct RemovalFaults {
  // Every move the walk's checks inside a folder would tell (the watches, the paths, the top's
  // folder above) goes unseen, as if the kernel never told of it: only the way back up, which
  // checks each folder above by device and inode, still finds the move.
  bool moves_unseen = false;
};
// remove_tree_at with `faults` put in; for tests.
Status remove_tree_at(int parent_fd, const std::string& name, const RemovalFaults& faults);

// Copies the source folder (a link at the source path is followed) into the target folder, which
// is created with its missing ancestors and given the source's mode. Below it, folders are copied
// recursively, regular files by contents with their own mode, and symbolic links as links with the
// same target text. A link found at a place the copy writes to is replaced, never written through.
// Entries already in the target that the source lacks stay. The first failure ends the copy (`Io`).
Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Replaces the folder at `target` whole: `build` fills a fresh folder beside it (named
// ".{name}.velk-new", passed to it), everything is flushed to disk, and the two trade places in
// one renameat2(RENAME_EXCHANGE) (a plain rename when nothing is at `target`); the old tree, now
// at the sibling name, is then removed. So at every moment, a crash included, the path holds the
// whole old tree or the whole new one. A leftover of an interrupted replacement at the sibling
// name is removed first; one left by a failed final removal waits for the next replacement. A
// failure before the exchange leaves `target` untouched and removes what `build` made (`Io`, or
// `build`'s error); a path that holds something other than a folder or a symbolic link fails at
// once (ENOTDIR).
Status replace_directory_tree(const std::filesystem::path& target,
                              const std::function<Status(const std::filesystem::path& staged)>& build);

}  // namespace velk::daemon::foundation
