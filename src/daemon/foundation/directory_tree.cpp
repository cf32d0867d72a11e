#include "daemon/foundation/directory_tree.h"

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/file_copy.h"
#include "daemon/foundation/mount_table.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/tree_removal_walk.h"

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
  tree_removal::Left left;
  if (const int error = tree_removal::remove_entry_at(parent_fd, name.c_str(), std::move(mounts), left, faults); error != 0) {
    return fail(DaemonError::io(error));
  }
  if (left.mounts.count == 0 && left.moved.count == 0) return {};
  const auto shown = [&](const tree_removal::Noted& noted) {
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
