#include "daemon/providers/runtime_env_file.h"

#include <sys/stat.h>

#include "common/file_reader.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::providers {

foundation::Result<RuntimeEnvFile> read_runtime_env_file(const std::filesystem::path& path) {
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) {
    if (common::names_nothing_there(errno)) return RuntimeEnvFile{};
    return foundation::io_failure(errno, path.string());
  }
  if (S_ISLNK(link_info.st_mode)) {
    foundation::log::warn("runtime .env is a symbolic link; it is not followed and counts as no file",
                          {{"path", path.string()}});
    return RuntimeEnvFile{.found = RuntimeEnvFile::Found::Link};
  }
  // A link put there after the lstat fails the open (O_NOFOLLOW); owner and group come from the
  // file that was read.
  struct stat info {};
  auto bytes = common::read_file_bytes(path, {.follow_links = false}, &info);
  if (!bytes) return foundation::fail(foundation::DaemonError::io_text(std::move(bytes.error().text)));
  return RuntimeEnvFile{RuntimeEnvFile::Found::File, std::move(*bytes), info.st_uid, info.st_gid};
}

}  // namespace velk::daemon::providers
