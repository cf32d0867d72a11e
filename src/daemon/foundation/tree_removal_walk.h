#pragma once
// The tree removal's walk: down through the folders below an entry and back up, removing all it
// may, through descriptors only.

#include <string>
#include <vector>

#include "daemon/foundation/directory_tree.h"
#include "daemon/foundation/tree_removal_path.h"

namespace velk::daemon::foundation::tree_removal {

// Removes the entry `name` of `parent_fd` with everything below it, holding five descriptors at
// most whatever the depth (the inotify one and its ring included): each folder is closed before the walk goes
// down into one of its folders, and reached again through ".." on the way back up, checked by
// device and inode to be the folder it left and, by the watches (or its path), to lie below the
// top still; so is a folder before it is listed and before each removal in it. A folder is opened without
// following a link; what cannot be opened as one is removed as a single entry. A file system
// mounted below (or on) the entry is never entered nor looked at: it stays, with the folders above
// it, and is noted in `left`. `mounts` are the mount points below the entry by the mount table;
// one made meanwhile on a folder the walk is in is found by walking down again from the top, and
// left too. So is a folder moved away meanwhile (or swapped for a link): it is noted in `left`,
// left wherever it went, and the walk goes on with the rest. 0 or the errno of the first failure.
int remove_entry_at(int parent_fd, const char* name, std::vector<std::string> mounts, Left& left,
                    const RemovalFaults& faults);

}  // namespace velk::daemon::foundation::tree_removal
