#include "provisioner/file_replacement.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/device_error.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::provisioner {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;

namespace {

std::atomic<unsigned> staging_counter{0};

std::unexpected<std::string> os_failure(int error) { return std::unexpected(common::os_error_text(error)); }

std::expected<void, std::string> rewrite_in_place(const fs::path& path, std::string_view content) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  if (int error = daemon::foundation::write_all_bytes(fd.get(), content)) return os_failure(error);
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  if (int error = fd.close()) return os_failure(error);
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file_keeping_attributes(const fs::path& path, std::string_view content) {
  fs::path target = path;
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
    if (existing.st_uid != ::geteuid() && ::geteuid() != 0) return rewrite_in_place(target, content);
  }

  const fs::path staging = daemon::foundation::sibling_path(
      target, "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                  std::to_string(staging_counter.fetch_add(1)) + ".tmp");
  FileDescriptor fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd && errno == EEXIST) {
    ::unlink(staging.c_str());
    fd = FileDescriptor(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }
  if (!fd) return os_failure(errno);

  const auto fail_and_clean = [&](int error) {
    fd.close();
    ::unlink(staging.c_str());
    return os_failure(error);
  };
  if (exists) {
    if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
      if (errno != EPERM) return fail_and_clean(errno);
      fd.close();
      ::unlink(staging.c_str());
      return rewrite_in_place(target, content);
    }
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail_and_clean(errno);
  }
  if (int error = daemon::foundation::write_all_bytes(fd.get(), content)) return fail_and_clean(error);
  if (::fsync(fd.get()) != 0) return fail_and_clean(errno);
  if (int error = fd.close()) return fail_and_clean(error);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(staging.c_str());
    return os_failure(error);
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (auto synced = daemon::foundation::sync_directory(folder); !synced) return std::unexpected(synced.error().detail());
  return {};
}

}  // namespace velk::provisioner
