#include "provisioner/runtime_tree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "daemon/foundation/descriptor_paths.h"

namespace velk::provisioner {

namespace fs = std::filesystem;
using daemon::foundation::DaemonError;
using daemon::foundation::fail;
using daemon::foundation::FileDescriptor;
using daemon::foundation::Result;

namespace {

Result<std::optional<std::string>> real_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) != nullptr) return std::optional<std::string>(buffer);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
  return fail(DaemonError::io(errno));
}

// The part of `real_target` below `real_root`, "" for the root itself; none when outside.
std::optional<std::string> below_root(const std::string& real_root, const std::string& real_target) {
  if (real_target == real_root) return std::string();
  const std::string prefix = real_root == "/" ? real_root : real_root + "/";
  if (!real_target.starts_with(prefix)) return std::nullopt;
  return real_target.substr(prefix.size());
}

}  // namespace

Result<RuntimeTreeEntry> open_runtime_tree_entry(const fs::path& runtime_root, const fs::path& target) {
  RuntimeTreeEntry entry;
  const auto real_target = VELK_TRY(real_path(target));
  if (!real_target) return entry;

  const auto real_root = VELK_TRY(real_path(runtime_root));
  const auto relative = real_root ? below_root(*real_root, *real_target) : std::nullopt;
  if (!relative) {
    entry.where = RuntimeTreeEntry::Where::Outside;
    return entry;
  }

  FileDescriptor current(::open(real_root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) {
    if (errno == ENOENT) {
      entry.where = RuntimeTreeEntry::Where::Vanished;
      return entry;
    }
    return fail(DaemonError::io(errno));
  }
  auto opened = daemon::foundation::open_path_below(current.get(), *relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.error().error_number() == ENOENT) {
      entry.where = RuntimeTreeEntry::Where::Vanished;
      return entry;
    }
    return std::unexpected(std::move(opened).error());
  }
  current = std::move(*opened);
  if (::fstat(current.get(), &entry.info) != 0) return fail(DaemonError::io(errno));
  entry.fd = std::move(current);
  entry.where = RuntimeTreeEntry::Where::Inside;
  return entry;
}

}  // namespace velk::provisioner
