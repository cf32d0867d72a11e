#include "daemon/bridges/ondrel_home.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/bridges/device_file_rules.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/ownership.h"
#include "daemon/foundation/system_root.h"

namespace velk::daemon::bridges {

namespace fs = std::filesystem;
using foundation::DaemonError;
using foundation::FileDescriptor;
using foundation::Result;

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Result<OpenedPath> opened_with_real_path(FileDescriptor fd) {
  auto real = VELK_TRY(foundation::descriptor_real_path(fd.get()));
  return OpenedPath{std::move(fd), std::move(real)};
}

// Makes the folder `name` in `parent` unless something is there already (mkdirat never follows
// the name it makes), then opens what is there, following a link, and checks that it is inside
// the root.
Result<OpenedPath> make_folder_inside_root(const OpenedPath& root, int parent_fd, const char* name) {
  if (::mkdirat(parent_fd, name, 0777) != 0 && errno != EEXIST) return foundation::fail(DaemonError::io(errno));
  FileDescriptor fd(::openat(parent_fd, name, kFolderFlags));
  if (!fd) return foundation::fail(DaemonError::io(errno));
  auto opened = opened_with_real_path(std::move(fd));
  if (!opened) return opened;
  if (auto inside = ensure_path_inside_root(root.real_path, opened->real_path); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  return opened;
}

}  // namespace

fs::path ondrel_home_root_location() { return foundation::system_path("/var/lib/velk-ondrel/setup/runtime/ondrel/data"); }

Result<OpenedPath> open_ondrel_home_root() {
  const fs::path location = ondrel_home_root_location();
  std::error_code ec;
  fs::create_directories(location, ec);
  if (ec) return foundation::fail(DaemonError::io(ec));
  FileDescriptor root_fd(::open(location.c_str(), kFolderFlags));
  if (!root_fd) return foundation::fail(DaemonError::io(errno));
  auto root = opened_with_real_path(std::move(root_fd));
  if (!root) return root;

  auto velk_data = make_folder_inside_root(*root, root->fd.get(), ".velk_data");
  if (!velk_data) return std::unexpected(std::move(velk_data.error()));
  for (const char* name : {"Projects", "Sessions"}) {
    if (auto made = make_folder_inside_root(*root, velk_data->fd.get(), name); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  const std::pair<int, const char*> owned[] = {
      {root->fd.get(), ".velk_data"}, {velk_data->fd.get(), "Projects"}, {velk_data->fd.get(), "Sessions"}};
  for (const auto& [parent_fd, name] : owned) {
    if (auto synced = foundation::sync_path_owner_with_root_at(root->fd.get(), parent_fd, name); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
  }
  return root;
}

Result<fs::path> ensure_ondrel_home_root() {
  auto root = open_ondrel_home_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return std::move(root->real_path);
}

}  // namespace velk::daemon::bridges
