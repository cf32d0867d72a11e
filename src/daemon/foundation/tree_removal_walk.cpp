#include "daemon/foundation/tree_removal_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/tree_removal_move_watch.h"

namespace velk::daemon::foundation::tree_removal {
namespace {

// Removes every entry of the folder `dir_fd` (the deepest of `path`) that is no folder and notes
// the folders (and entries of unknown kind) in it, up to kFoldersPerScan. Mount points are left
// without being looked at. Before each removal `in_place` tells whether the folder still lies
// below the top; where it does not, the scan stops there (false), so that a folder moved away
// loses no more than a removal already under way. true, or the errno of the first failure.
template <typename InPlace>
std::expected<bool, int> scan_folder(int dir_fd, std::vector<Level>& path, Left& left, InPlace&& in_place) {
  Level& level = path.back();
  // Read through the folder's own descriptor, from the beginning whatever was read before: no
  // second descriptor, nor a DIR's buffer, for each folder of a deep chain.
  if (::lseek(dir_fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  level.more = false;
  level.folders.clear();  // what a scan stopped by a move had noted
  // 0 to read on, -1 where the scan ends here, or the errno of a failure.
  const auto take = [&](const struct dirent64& entry) {
    const std::string_view name = entry.d_name;
    if (name == "." || name == ".." || keep_if_mounted(level, path, name, left)) return 0;
    if (entry.d_type != DT_DIR && entry.d_type != DT_UNKNOWN) {
      const auto below = in_place();
      if (!below) return below.error();
      if (!*below) return -1;
      if (::unlinkat(dir_fd, entry.d_name, 0) == 0 || errno == ENOENT) return 0;
      // A file with something mounted on it that the table did not show (mounted since it was read).
      if (errno == EBUSY) {
        keep_mounted(level, path, name, left);
        return 0;
      }
      // A folder swapped in since the listing is gone into like any other.
      if (errno != EISDIR) return errno;
    }
    level.folders.push_back(Listed{.name = std::string(name), .folder = entry.d_type == DT_DIR});
    if (level.folders.size() < kFoldersPerScan) return 0;
    level.more = true;
    return -1;
  };
  alignas(struct dirent64) char entries[8192];
  for (;;) {
    const ssize_t length = ::getdents64(dir_fd, entries, sizeof entries);
    if (length < 0) return std::unexpected(errno);
    if (length == 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto& entry = *reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry.d_reclen;
      const int taken = take(entry);
      if (taken > 0) return std::unexpected(taken);
      if (taken < 0) {
        // Stopped at kFoldersPerScan, or where the folder no longer lies below the top.
        level.scanned = level.more;
        return level.more;
      }
    }
  }
  level.scanned = true;
  return true;
}

// How deep the walk watches folders: no path the kernel shows (PATH_MAX) holds more, and the
// watches of a deeper chain would take more of the kernel's limit on them (per user) than a
// removal should.
constexpr std::size_t kMostWatches = PATH_MAX;

// How often one removal goes back over ground it covered (a folder filled again after it was
// emptied, every folder found in place after all) before it gives up: whoever fills the tree or
// moves folders in it may keep doing so.
constexpr int kWalksAgain = 64;

}  // namespace

int remove_entry_at(int parent_fd, const char* name, std::vector<std::string> mounts, Left& left,
                    const RemovalFaults& faults) {
  if (std::find(mounts.begin(), mounts.end(), "") != mounts.end()) {
    left.mounts.note("");
    return 0;
  }
  struct stat parent_info {};
  if (::fstat(parent_fd, &parent_info) != 0) return errno;
  FileDescriptor current = open_on_same_mount(parent_fd, name, kFolderFlags, parent_info.st_dev);
  if (!current) {
    const int error = errno;
    if (error == EXDEV) {
      left.mounts.note("");
      return 0;
    }
    if (error != ENOTDIR && error != ELOOP) return error;
    if (::unlinkat(parent_fd, name, 0) == 0) return 0;
    if (errno != EBUSY) return errno;
    left.mounts.note("");
    return 0;
  }
  std::vector<Level> path;
  MoveWatch moves;
  // Set where a folder just entered was found moved out of the folder above before its watch
  // began: the next check takes it as moved.
  bool moved_unwatched = false;
  const auto enter = [&](std::string level_name, std::vector<std::string> level_mounts) {
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) return errno;
    const int watch = path.size() < kMostWatches ? moves.watch(current.get()) : -1;
    const bool watched = watch >= 0 && (path.empty() || path.back().watched);
    // A move made before the watch began: told by the watch of the folder above, or for the top,
    // whose folder above is not watched, by that folder through "..".
    if (watched && !path.empty()) {
      moves.expect_in_place(path.back().watch, level_name);
    } else if (watched) {
      const FileDescriptor up = open_on_same_mount(current.get(), "..", O_PATH | O_DIRECTORY, info.st_dev);
      struct stat above {};
      if (up && ::fstat(up.get(), &above) != 0) return errno;
      if (!up && errno != EXDEV) return errno;
      moved_unwatched = !up || above.st_dev != parent_info.st_dev || above.st_ino != parent_info.st_ino;
    }
    path.push_back(Level{.name = std::move(level_name),
                         .device = info.st_dev,
                         .inode = info.st_ino,
                         .watch = watch,
                         .watched = watched,
                         .mounts = std::move(level_mounts)});
    return 0;
  };
  if (const int error = enter(name, std::move(mounts)); error != 0) return error;
  int again = kWalksAgain;
  // Set where a walk down from the top just found every folder in place: the next check of the
  // path is skipped, so that a path the kernel shows otherwise than the walk expects never loops.
  bool placed = false;
  std::string top;  // the top's path as last read
  // How deep the kernel shows no path (longer than it shows, or no /proc at all): the walk goes
  // there and deeper without asking, on its other checks alone, since each asking would cost as much.
  std::size_t untold_from = SIZE_MAX;
  // Where neither a watch nor a path tells: whether the folder `fd`, the level `depth` - 1 of
  // `path`, still lies in the folder above it, by that folder's device and inode through "..".
  const auto in_folder_above = [&](int fd, std::size_t depth) -> std::expected<bool, int> {
    const FileDescriptor up = open_on_same_mount(fd, "..", O_PATH | O_DIRECTORY, path[depth - 1].device);
    if (!up) return errno == EXDEV ? std::expected<bool, int>(false) : std::unexpected(errno);
    struct stat above {};
    if (::fstat(up.get(), &above) != 0) return std::unexpected(errno);
    return depth == 1 ? above.st_dev == parent_info.st_dev && above.st_ino == parent_info.st_ino
                      : is_level(above, path[depth - 2]);
  };
  // Whether the folder `fd`, the level `depth` - 1 of `path`, still lies below the top: by the
  // watches where it and every folder above it have one, else by its path; where the kernel shows
  // none, by the folder above it.
  const auto told_below = [&](int fd, std::size_t depth) -> std::expected<bool, int> {
    const auto moved = moves.moved();
    if (!moved) return std::unexpected(moved.error());
    if (*moved || std::exchange(moved_unwatched, false)) return false;
    if (path[depth - 1].watched) return true;
    if (depth >= untold_from) return in_folder_above(fd, depth);
    const auto place = below_top(fd, parent_fd, name, top);
    if (!place) return std::unexpected(place.error());
    switch (*place) {
      case Place::Below:
        return true;
      case Place::Away:
        return false;
      case Place::TooDeep:
        untold_from = depth;
        break;
      case Place::Untold:
        if (::access("/proc/self/fd", F_OK) != 0) untold_from = 0;  // no path is ever shown
        break;
    }
    return in_folder_above(fd, depth);
  };
  // The same, as a test's faults have it.
  const auto still_below = [&](int fd, std::size_t depth) -> std::expected<bool, int> {
    const auto below = told_below(fd, depth);
    return faults.moves_unseen && below ? true : below;
  };
  const auto walk_again = [&] {
    // The walk down checks every folder after this: moves told before it tell nothing more.
    if (const auto moved = moves.moved(); !moved) return moved.error();
    moved_unwatched = false;
    const std::size_t depth = path.size();
    std::vector<int> watches;
    for (const Level& level : path) watches.push_back(level.watch);
    if (const int error = resume_from_top(parent_fd, parent_info.st_dev, path, current, left); error != 0) {
      return error;
    }
    // Folders the walk no longer goes through: a move of theirs tells it nothing.
    for (std::size_t i = path.size(); i < watches.size(); ++i) moves.unwatch(watches[i]);
    if (path.size() < depth) return 0;
    placed = true;
    return again-- > 0 ? 0 : EAGAIN;
  };
  while (!path.empty()) {
    Level& here = path.back();
    if (!here.scanned) {
      const auto in_place = [&]() -> std::expected<bool, int> {
        if (std::exchange(placed, false)) return true;
        return still_below(current.get(), path.size());
      };
      const auto below = in_place();
      if (!below) return below.error();
      if (!*below) {
        if (const int error = walk_again(); error != 0) return error;
        continue;
      }
      const auto scanned = scan_folder(current.get(), path, left, in_place);
      if (!scanned) return scanned.error();
      if (!*scanned) {
        if (const int error = walk_again(); error != 0) return error;
        continue;
      }
    }
    if (!here.folders.empty()) {
      const Listed next = std::move(here.folders.back());
      here.folders.pop_back();
      if (keep_if_mounted(here, path, next.name, left)) continue;
      FileDescriptor child = open_on_same_mount(current.get(), next.name.c_str(), kFolderFlags, here.device);
      if (!child) {
        const int error = errno;
        if (error == EXDEV) {
          keep_mounted(here, path, next.name, left);
          continue;
        }
        if (error != ENOENT && error != ENOTDIR && error != ELOOP) return error;
        // A folder by the listing, gone since or with something else in its place: it moved away.
        if (next.folder) left.moved.note(path_below_top(path, next.name));
        if (error == ENOENT) continue;
        const auto below = still_below(current.get(), path.size());
        if (!below) return below.error();
        if (!*below) {
          here.folders.push_back(Listed{.name = next.name});  // taken once the walk is back in place
          if (const int error = walk_again(); error != 0) return error;
          continue;
        }
        if (::unlinkat(current.get(), next.name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EBUSY) return errno;
        keep_mounted(here, path, next.name, left);
        continue;
      }
      current = std::move(child);
      if (const int error = enter(next.name, mounts_below(here.mounts, next.name)); error != 0) return error;
      continue;
    }
    if (here.more) {
      here.scanned = false;
      continue;
    }
    // Emptied but for what was left in place: back up one level, and remove it there unless it
    // holds a mount (or was mounted on since it was opened: EBUSY).
    const bool holds = !here.kept.empty();
    if (path.size() == 1) {
      if (holds || ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return 0;
      const int error = errno;
      if (error == EBUSY) {
        left.mounts.note("");
        return 0;
      }
      if (error == ENOENT || error == ENOTDIR) {
        left.moved.note("");
        return 0;
      }
      if ((error != ENOTEMPTY && error != EEXIST) || again-- == 0) return error;
      here.scanned = false;  // filled again since it was listed
      continue;
    }
    FileDescriptor up = open_on_same_mount(current.get(), "..", kFolderFlags, here.device);
    if (!up && errno != EXDEV) return errno;
    // ".." is the folder above only if it is the very folder the walk came down through, whatever
    // the watches say: a move they missed must not lead the walk out of the tree. Where this folder
    // and every one above it are watched, a rename of this one within the folder above is told by
    // them; elsewhere its name there is checked too.
    bool in_place = false;
    if (up) {
      struct stat above {};
      if (::fstat(up.get(), &above) != 0) return errno;
      in_place = is_level(above, path[path.size() - 2]) && (here.watched || names_level(up.get(), above.st_dev, here));
    }
    if (in_place && !placed) {
      const auto below = still_below(up.get(), path.size() - 1);
      if (!below) return below.error();
      in_place = *below;
    }
    placed = false;
    if (!in_place) {
      up = FileDescriptor();
      if (const int error = walk_again(); error != 0) return error;
      continue;
    }
    const std::string done = std::move(here.name);
    const int done_watch = here.watch;
    path.pop_back();
    current = std::move(up);
    if (holds) {
      moves.unwatch(done_watch);
      path.back().kept.insert(done);
    } else if (::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0) {
      const int error = errno;
      if (error == EBUSY) {
        keep_mounted(path.back(), path, done, left);
      } else if (error == ENOENT || error == ENOTDIR) {
        // Moved away since it was checked; a link or file put in its place goes like any entry.
        left.moved.note(path_below_top(path, done));
        if (error == ENOTDIR) path.back().folders.push_back(Listed{.name = done});
      } else if ((error == ENOTEMPTY || error == EEXIST) && again-- > 0) {
        path.back().folders.push_back(Listed{.name = done, .folder = true});  // filled again: gone into once more
      } else {
        return error;
      }
    }
  }
  return 0;
}

}  // namespace velk::daemon::foundation::tree_removal
