#include "daemon/foundation/tree_removal_path.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <limits.h>
#include <unistd.h>

#include "daemon/foundation/descriptor_paths.h"

namespace velk::daemon::foundation::tree_removal {
namespace fs = std::filesystem;

bool is_level(const struct stat& info, const Level& level) {
  return info.st_dev == level.device && info.st_ino == level.inode;
}

std::string path_below_top(const std::vector<Level>& path, std::string_view name) {
  std::string below;
  for (std::size_t i = 1; i < path.size(); ++i) below.append(path[i].name).push_back('/');
  below.append(name);
  return below;
}

bool keep_if_mounted(Level& level, const std::vector<Level>& path, std::string_view name, Left& left) {
  if (level.kept.contains(name)) return true;
  if (std::find(level.mounts.begin(), level.mounts.end(), name) == level.mounts.end()) return false;
  level.kept.emplace(name);
  left.mounts.note(path_below_top(path, name));
  return true;
}

void keep_mounted(Level& level, const std::vector<Level>& path, std::string_view name, Left& left) {
  level.kept.emplace(name);
  left.mounts.note(path_below_top(path, name));
}

std::vector<std::string> mounts_below(const std::vector<std::string>& mounts, std::string_view level_name) {
  std::vector<std::string> below;
  for (const std::string& mount : mounts) {
    if (mount.size() > level_name.size() && mount.starts_with(level_name) && mount[level_name.size()] == '/') {
      below.push_back(mount.substr(level_name.size() + 1));
    }
  }
  return below;
}

bool names_level(int dir_fd, dev_t dir_device, const Level& level) {
  const FileDescriptor named = open_on_same_mount(dir_fd, level.name.c_str(), O_PATH | O_NOFOLLOW, dir_device);
  struct stat info {};
  return named && ::fstat(named.get(), &info) == 0 && is_level(info, level);
}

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

}  // namespace velk::daemon::foundation::tree_removal
