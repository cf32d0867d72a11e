#include "daemon/foundation/directory_tree.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/mount_table.h"
#include "daemon/foundation/readiness_ring.h"
#include "daemon/foundation/text.h"

namespace velk::daemon::foundation {
namespace fs = std::filesystem;

namespace {

// Removes a symbolic link (only a link) at `path`, so the copy creates its own entry there.
Status unlink_if_symlink(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Status{} : fail(DaemonError::io(errno));
  if (S_ISLNK(info.st_mode) && ::unlink(path.c_str()) != 0) return fail(DaemonError::io(errno));
  return {};
}

Status copy_link_as_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path link_text = fs::read_symlink(source, ec);
  if (ec) return fail(DaemonError::io(ec));
  struct stat info {};
  if (::lstat(target.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::unlink(target.c_str()) != 0) {
    return fail(DaemonError::io(errno));
  }
  if (::symlink(link_text.c_str(), target.c_str()) != 0) return fail(DaemonError::io(errno));
  return {};
}

Status copy_tree(const fs::path& source, const fs::path& target, bool top_level) {
  struct stat source_info {};
  if (::stat(source.c_str(), &source_info) != 0) return fail(DaemonError::io(errno));
  std::error_code ec;
  if (top_level) {
    fs::create_directories(target, ec);
  } else {
    if (auto removed = unlink_if_symlink(target); !removed) return removed;
    fs::create_directory(target, ec);
  }
  if (ec) return fail(DaemonError::io(ec));
  if (::chmod(target.c_str(), source_info.st_mode & 07777) != 0) return fail(DaemonError::io(errno));

  fs::directory_iterator entries(source, ec);
  if (ec) return fail(DaemonError::io(ec));
  for (const fs::directory_entry& entry : entries) {
    const fs::path entry_target = target / entry.path().filename();
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) return fail(DaemonError::io(errno));
    Status copied;
    if (S_ISDIR(info.st_mode)) {
      copied = copy_tree(entry.path(), entry_target, false);
    } else if (S_ISLNK(info.st_mode)) {
      copied = copy_link_as_link(entry.path(), entry_target);
    } else if (S_ISREG(info.st_mode)) {
      copied = copy_file_contents(entry.path(), entry_target, info.st_mode & 07777, SymlinkAtTarget::Replace);
    } else {
      copied = fail(DaemonError::io_text("the source path is neither a regular file nor a symlink to a regular file"));
    }
    if (!copied) return copied;
  }
  return {};
}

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

bool is_level(const struct stat& info, const Level& level) {
  return info.st_dev == level.device && info.st_ino == level.inode;
}

// The path of the entry `name` of the deepest level, below the top.
std::string path_below_top(const std::vector<Level>& path, std::string_view name) {
  std::string below;
  for (std::size_t i = 1; i < path.size(); ++i) below.append(path[i].name).push_back('/');
  below.append(name);
  return below;
}

// How the walk opens a folder: never through a link, never blocking on what is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;

// Whether `name` is a mount point of `level` by the mount table; noted in `left` (and kept) if so.
bool keep_if_mounted(Level& level, const std::vector<Level>& path, std::string_view name, Left& left) {
  if (level.kept.contains(name)) return true;
  if (std::find(level.mounts.begin(), level.mounts.end(), name) == level.mounts.end()) return false;
  level.kept.emplace(name);
  left.mounts.note(path_below_top(path, name));
  return true;
}

// An entry that turned out to be a mount point when it was removed or opened (EBUSY, EXDEV).
void keep_mounted(Level& level, const std::vector<Level>& path, std::string_view name, Left& left) {
  level.kept.emplace(name);
  left.mounts.note(path_below_top(path, name));
}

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

// The mount points below `level_name` among `mounts` (paths below the folder above it).
std::vector<std::string> mounts_below(const std::vector<std::string>& mounts, std::string_view level_name) {
  std::vector<std::string> below;
  for (const std::string& mount : mounts) {
    if (mount.size() > level_name.size() && mount.starts_with(level_name) && mount[level_name.size()] == '/') {
      below.push_back(mount.substr(level_name.size() + 1));
    }
  }
  return below;
}

// Whether the entry `level.name` of `dir_fd` (on `dir_device`) is still that folder, looked at
// without crossing into a file system mounted there since.
bool names_level(int dir_fd, dev_t dir_device, const Level& level) {
  const FileDescriptor named = open_on_same_mount(dir_fd, level.name.c_str(), O_PATH | O_NOFOLLOW, dir_device);
  struct stat info {};
  return named && ::fstat(named.get(), &info) == 0 && is_level(info, level);
}

// Watches the folders a removal walks down through for being moved (inotify, IN_MOVE_SELF), so that
// a look before each removal tells whether any of them moved since the last: no path is built
// and nothing is looked up, at any depth. Past kReadsBeforeRing reads, the queue of the watches
// is read only once a ring (ReadinessRing) shows something in it, so a removal costs no call
// beside itself while nothing moves; where io_uring is refused it is read before each removal. A folder the kernel will not
// watch (no inotify, no /proc, out of watches) is left to the path checks.
class MoveWatch {
 public:
  MoveWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // The watch of the folder `fd`, or -1. Renames out of it are watched too, for the folder the
  // walk has just opened in it and not watched yet (expect_in_place).
  int watch(int fd) const {
    if (!fd_) return -1;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(fd_.get(), link.c_str(), IN_MOVE_SELF | IN_MOVED_FROM | IN_ONLYDIR);
  }
  void unwatch(int watch) const {
    if (fd_ && watch >= 0) (void)::inotify_rm_watch(fd_.get(), watch);
  }
  // The next moved() also tells whether the entry `name` of the folder watched by `watch` was
  // renamed: the folder the walk opened there moved before its own watch began.
  void expect_in_place(int watch, std::string name) {
    opened_in_ = watch;
    opened_name_ = std::move(name);
  }

  // Whether a watched folder moved since the last call (or the kernel dropped events, which may
  // have said so). The errno of a failed read.
  std::expected<bool, int> moved() {
    if (!fd_) return false;
    // Nothing queued since the queue was last read empty: told with no call.
    if (armed_ && !ring_->readable()) {
      opened_in_ = -1;
      return false;
    }
    armed_ = false;  // what the ring told is taken by this read
    bool moved = false;
    bool found = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t length = ::read(fd_.get(), events, sizeof events);
      if (length < 0) {
        if (errno == EINTR) continue;
        opened_in_ = -1;
        if (errno != EAGAIN) return std::unexpected(errno);
        read_empty(found);
        return moved;
      }
      found = true;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        moved = moved || (event->mask & (IN_MOVE_SELF | IN_Q_OVERFLOW)) != 0 ||
                ((event->mask & IN_MOVED_FROM) != 0 && event->wd == opened_in_ && event->len > 0 &&
                 opened_name_ == event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      // A read gives every event queued that fits: with room for one more left, none was.
      if (static_cast<std::size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events) {
        opened_in_ = -1;
        read_empty(found);
        return moved;
      }
    }
  }

 private:
  // How many reads of the queue a removal makes before it sets up a ring to ask instead. Setting
  // one up and mapping it costs about what 200 reads do, so a tree of a few hundred files is
  // removed without one.
  static constexpr int kReadsBeforeRing = 256;
  // How many reads in a row find nothing before the ring is armed again once it told of events.
  // Arming it costs more than a read, and a walk that removes a folder each few checks (a chain)
  // finds that folder's watch gone (IN_IGNORED) at each: it reads as it would without a ring.
  static constexpr int kQuietReadsBeforeArming = 8;

  // The queue was just read empty, having held events (`found`) or not: the ring is set up, or
  // armed again, to tell when anything comes.
  void read_empty(bool found) {
    quiet_reads_ = found ? 0 : quiet_reads_ + 1;
    if (!ring_) {
      if (++reads_ < kReadsBeforeRing) return;
      ring_.emplace(fd_.get());
    } else if (quiet_reads_ >= kQuietReadsBeforeArming) {
      ring_->rearm();
    } else {
      return;
    }
    armed_ = ring_->available();
    quiet_reads_ = 0;
  }

  FileDescriptor fd_;
  int opened_in_ = -1;
  std::string opened_name_;
  int reads_ = 0;
  int quiet_reads_ = 0;
  std::optional<ReadinessRing> ring_;
  bool armed_ = false;  // the ring is set up and armed, and tells whether anything came since
};

// How deep the walk watches folders: no path the kernel shows (PATH_MAX) holds more, and the
// watches of a deeper chain would take more of the kernel's limit on them (per user) than a
// removal should.
constexpr std::size_t kMostWatches = PATH_MAX;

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
std::expected<Place, int> below_top(int fd, int parent_fd, const char* name, std::string& top) {
  // As descriptor_real_path, in one call: the kernel shows no path of PATH_MAX or more.
  const auto read = [](int of, std::string& path) {
    const std::string link = "/proc/self/fd/" + std::to_string(of);
    path.resize(PATH_MAX);
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length < 0) return errno;
    path.resize(static_cast<std::size_t>(length));
    return 0;
  };
  const auto failed = [](int error) -> std::expected<Place, int> {
    if (error == ENAMETOOLONG) return Place::TooDeep;
    if (error == ENOENT) return Place::Untold;
    return std::unexpected(error);
  };
  std::string at;
  const auto below = [&] {
    return !top.empty() && at.starts_with(top) && (at.size() == top.size() || at[top.size()] == '/');
  };
  if (const int error = read(fd, at); error != 0) return failed(error);
  // A path that does not start at "/" lies outside this process's root.
  const bool reachable = at.starts_with('/');
  if (reachable && below()) return Place::Below;
  std::string parent;
  if (const int error = read(parent_fd, parent); error != 0) return failed(error);
  if (!parent.starts_with('/')) return reachable ? Place::Away : Place::Untold;
  top = (fs::path(parent) / name).native();
  return reachable && below() ? Place::Below : Place::Away;
}

// For when a folder the walk came down through is no longer where it was: walks down again from
// `parent_fd` by the same names, each checked to be the folder it was, and goes on in the deepest
// one still in place (`current`, with `path` cut after it). A folder with a file system mounted on
// it since is left in place like any other mount. One moved away, or with something else in its
// place, is noted in `left` as moved and stays wherever it went; what now stands at its name is
// taken like any other entry of the folder above (a link is removed as a link). `path` is emptied
// where this befell the top itself, and is whole where every folder was found in place. 0, or the
// errno of another failure.
int resume_from_top(int parent_fd, dev_t parent_device, std::vector<Level>& path, FileDescriptor& current,
                    Left& left) {
  current = FileDescriptor();
  FileDescriptor at;
  for (std::size_t i = 0; i < path.size(); ++i) {
    FileDescriptor next = open_on_same_mount(i == 0 ? parent_fd : at.get(), path[i].name.c_str(), kFolderFlags,
                                             i == 0 ? parent_device : path[i - 1].device);
    const int error = next ? 0 : errno;
    struct stat info {};
    if (next && ::fstat(next.get(), &info) != 0) return errno;
    if (next && is_level(info, path[i])) {
      at = std::move(next);
      continue;
    }
    if (error != 0 && error != EXDEV && error != ENOENT && error != ENOTDIR && error != ELOOP) return error;
    std::string name = std::move(path[i].name);
    path.resize(i);
    if (path.empty()) {
      (error == EXDEV ? left.mounts : left.moved).note("");
      return 0;
    }
    if (error == EXDEV) {
      keep_mounted(path.back(), path, name, left);
    } else {
      left.moved.note(path_below_top(path, name));
      path.back().folders.push_back(Listed{.name = std::move(name)});
    }
    break;
  }
  current = std::move(at);
  return 0;
}

// How often one removal goes back over ground it covered (a folder filled again after it was
// emptied, every folder found in place after all) before it gives up: whoever fills the tree or
// moves folders in it may keep doing so.
constexpr int kWalksAgain = 64;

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

// The longest path a failure shows of what it left.
constexpr std::size_t kShownPathChars = 512;

}  // namespace

Status remove_tree_at(int parent_fd, const std::string& name) { return remove_tree_at(parent_fd, name, RemovalFaults{}); }

Status remove_tree_at(int parent_fd, const std::string& name, const RemovalFaults& faults) {
  // The mount points below the entry, from the table by its path: neither they nor anything
  // mounted there is looked up. A mount the table does not show (made since) the walk still never
  // enters.
  std::optional<fs::path> top;
  if (auto parent_path = descriptor_real_path(parent_fd)) top = *parent_path / name;
  std::vector<std::string> mounts;
  if (const auto table = top ? read_mount_table() : std::nullopt) mounts = mount_points_within(*table, top->native());
  Left left;
  if (const int error = remove_entry_at(parent_fd, name.c_str(), std::move(mounts), left, faults); error != 0) {
    return fail(DaemonError::io(error));
  }
  if (left.mounts.count == 0 && left.moved.count == 0) return {};
  const auto shown = [&](const Noted& noted) {
    fs::path at = top.value_or(fs::path(name));
    if (!noted.first.empty()) at /= noted.first;
    return truncate_text(at.native(), kShownPathChars);
  };
  std::string text;
  if (left.mounts.count > 0) {
    text = fmt::format("the file system mounted at {} was left in place", shown(left.mounts));
    if (left.mounts.count > 1) text += fmt::format(" ({} mounts in all)", left.mounts.count);
  }
  if (left.moved.count > 0) {
    if (!text.empty()) text += "; ";
    text += fmt::format("the folder {} moved away during the removal", shown(left.moved));
    if (left.moved.count > 1) text += fmt::format(" ({} folders in all)", left.moved.count);
    text += "; the rest was removed";
  }
  return fail(DaemonError::io_text(std::move(text)));
}

Status remove_dir_if_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Status{} : fail(DaemonError::io(errno));
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(DaemonError::io(errno));
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return fail(DaemonError::io(ENOTDIR));
  // Only trailing separators and "." are dropped: folding "x/link/.." to "x" would remove another
  // folder than the one checked above.
  fs::path named = path;
  while (!named.empty() && (!named.has_filename() || named.filename() == ".")) named = named.parent_path();
  if (named.empty() || named.filename() == "..") return fail(DaemonError::io(EINVAL));
  const fs::path folder = named.parent_path().empty() ? fs::path(".") : named.parent_path();
  FileDescriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(DaemonError::io(errno));
  return remove_tree_at(parent.get(), named.filename().string());
}

Status copy_directory_tree(const fs::path& source, const fs::path& target) { return copy_tree(source, target, true); }

Status replace_directory_tree(const fs::path& target, const std::function<Status(const fs::path& staged)>& build) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string name = target.filename().string();
  const std::string staged_name = "." + name + ".velk-new";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(DaemonError::io(ec));
  FileDescriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return fail(DaemonError::io(errno));
  struct stat info {};
  // A folder, or a link, is replaced; anything else at the path is not ours to swap away.
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
      !S_ISLNK(info.st_mode)) {
    return fail(DaemonError::io(ENOTDIR));
  }
  if (::fstatat(parent.get(), staged_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    VELK_TRY(remove_tree_at(parent.get(), staged_name));
  } else if (errno != ENOENT) {
    return fail(DaemonError::io(errno));
  }
  if (auto built = build(folder / staged_name); !built) {
    (void)remove_tree_at(parent.get(), staged_name);
    return built;
  }
  // The new tree's files reach the disk before the exchange makes them the tree in use.
  if (::syncfs(parent.get()) != 0) return fail(DaemonError::io(errno));
  if (::renameat2(parent.get(), staged_name.c_str(), parent.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT ||
        ::renameat2(parent.get(), staged_name.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
      return fail(DaemonError::io(errno));
    }
  }
  if (::fsync(parent.get()) != 0 && errno != EINVAL && errno != EROFS) return fail(DaemonError::io(errno));
  // The old tree; a failure here leaves it for the next replacement to remove.
  if (::fstatat(parent.get(), staged_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)remove_tree_at(parent.get(), staged_name);
  }
  return {};
}

}  // namespace velk::daemon::foundation
