#include "daemon/foundation/directory_tree.h"

#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/file_copy.h"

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

int remove_entry_at(int parent_fd, const char* name);

// Empties the folder `dir_fd`: 0 or the errno of the first failure.
int remove_folder_contents(int dir_fd) {
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return errno;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(list_fd);
    return error;
  }
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      error = remove_entry_at(dir_fd, entry->d_name);
    } else if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
      // A folder swapped in since the listing: remove it as one.
      error = errno == EISDIR ? remove_entry_at(dir_fd, entry->d_name) : errno;
    }
    if (error != 0) break;
  }
  ::closedir(listing);
  return error;
}

// A folder is opened without following a link; what cannot be opened as one is a single entry.
int remove_entry_at(int parent_fd, const char* name) {
  auto folder = open_name_below(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!folder) {
    const int error = folder.error().error_number();
    if (error != ENOTDIR && error != ELOOP) return error;
    return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  }
  if (const int error = remove_folder_contents(folder->get()); error != 0) return error;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

Status remove_tree_at(int parent_fd, const std::string& name) {
  if (const int error = remove_entry_at(parent_fd, name.c_str()); error != 0) return fail(DaemonError::io(error));
  return {};
}

Status remove_dir_if_exists(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Status{} : fail(DaemonError::io(errno));
  if (S_ISLNK(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(DaemonError::io(errno));
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return fail(DaemonError::io(ENOTDIR));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(DaemonError::io(ec));
  return {};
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
