#pragma once
// The path of folders a tree removal is in, from its top down: what each folder holds, what the
// removal left in place, and the checks that a folder still is where the walk found it.

#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation::tree_removal {

// Paths below the top of a removal ("" for the top itself): the first one met, and how many in all.
struct Noted {
  std::string first;
  std::size_t count = 0;

  void note(std::string below) {
    if (count++ == 0) first = std::move(below);
  }
};

// What a removal did not remove: file systems mounted below its top (or on it), which it never
// enters, with the folders that hold them; and folders moved away while it walked, which stay
// wherever they went.
struct Left {
  Noted mounts;
  Noted moved;
};

// An entry a scan found that is to be gone into. `folder`: the listing said it is a folder, so
// finding it gone, or something else in its place, means it moved away.
struct Listed {
  std::string name;
  bool folder = false;
};

// One folder on the way down from the top of a removal: its name in the folder above and what it
// is, so that the way back up reaches this very folder and never one put in its place.
struct Level {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  int watch = -1;        // its watch for a move (MoveWatch), -1 where it has none
  bool watched = false;  // it and every folder above it have one
  std::vector<Listed> folders;  // found by the last scan and not gone into yet
  bool scanned = false;
  bool more = false;  // the last scan stopped at kFoldersPerScan: scan again once these are gone
  // Mount points below this folder by the mount table, as paths below it.
  std::vector<std::string> mounts;
  // Entries left in place, never listed for removal again: mount points, and folders holding one.
  std::set<std::string, std::less<>> kept;
};

// How many folders one scan notes before it stops, so that a wide folder is not listed again for
// every folder in it, nor held in memory whole.
constexpr std::size_t kFoldersPerScan = 64;

// How the walk opens a folder: never through a link, never blocking on what is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;

// Whether `info` is that of the folder `level`.
bool is_level(const struct stat& info, const Level& level);

// The path of the entry `name` of the deepest level, below the top.
std::string path_below_top(const std::vector<Level>& path, std::string_view name);

// Whether `name` is a mount point of `level` by the mount table; noted in `left` (and kept) if so.
bool keep_if_mounted(Level& level, const std::vector<Level>& path, std::string_view name, Left& left);

// An entry that turned out to be a mount point when it was removed or opened (EBUSY, EXDEV).
void keep_mounted(Level& level, const std::vector<Level>& path, std::string_view name, Left& left);

// The mount points below `level_name` among `mounts` (paths below the folder above it).
std::vector<std::string> mounts_below(const std::vector<std::string>& mounts, std::string_view level_name);

// Whether the entry `level.name` of `dir_fd` (on `dir_device`) is still that folder, looked at
// without crossing into a file system mounted there since.
bool names_level(int dir_fd, dev_t dir_device, const Level& level);

// Where the kernel places a folder against the top of a removal.
enum class Place {
  Below,
  Away,     // not below the top (outside this process's root included)
  TooDeep,  // its path is longer than the kernel shows
  Untold,   // no /proc, or neither the folder nor the top within this process's root
};

// Where the folder `fd` lies against the top of the removal, the entry `name` of `parent_fd`, by
// where the kernel places the two now. `top` keeps the top's path as last read, read again only
// where `fd` is not below it. The errno of another failure.
std::expected<Place, int> below_top(int fd, int parent_fd, const char* name, std::string& top);

// For when a folder the walk came down through is no longer where it was: walks down again from
// `parent_fd` by the same names, each checked to be the folder it was, and goes on in the deepest
// one still in place (`current`, with `path` cut after it). A folder with a file system mounted on
// it since is left in place like any other mount. One moved away, or with something else in its
// place, is noted in `left` as moved and stays wherever it went; what now stands at its name is
// taken like any other entry of the folder above (a link is removed as a link). `path` is emptied
// where this befell the top itself, and is whole where every folder was found in place. 0, or the
// errno of another failure.
int resume_from_top(int parent_fd, dev_t parent_device, std::vector<Level>& path, FileDescriptor& current,
                    Left& left);

}  // namespace velk::daemon::foundation::tree_removal
