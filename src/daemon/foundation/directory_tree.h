#pragma once
// Whole-folder operations: removing a tree and copying one.

#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

// Removes the folder and everything below it. A missing path is fine; a symbolic link at the path
// is removed itself (its target untouched); a path that is not a folder is an `Io` error.
Status remove_dir_if_exists(const std::filesystem::path& path);

// Removes the entry `name` of the folder `parent_fd`. A folder goes with everything below it,
// walked through descriptors opened with O_DIRECTORY|O_NOFOLLOW, so the removal never leaves it
// even when a folder inside is swapped for a link meanwhile; every other entry, a symbolic link
// included, is removed as a single entry, never what it points to. The first failure ends it (`Io`).
Status remove_tree_at(int parent_fd, const std::string& name);

// Copies the source folder (a link at the source path is followed) into the target folder, which
// is created with its missing ancestors and given the source's mode. Below it, folders are copied
// recursively, regular files by contents with their own mode, and symbolic links as links with the
// same target text. A link found at a place the copy writes to is replaced, never written through.
// Entries already in the target that the source lacks stay. The first failure ends the copy (`Io`).
Status copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace velk::daemon::foundation
