#include "daemon/foundation/file_copy.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation {

namespace {

struct CopyFault {
  std::mutex mutex;
  std::function<bool(const std::filesystem::path&)> matches;
  int error_number = 0;
  bool fired = false;
};

CopyFault& copy_fault() {
  static CopyFault fault;
  return fault;
}

// The error the armed fault injects into this copy, or 0.
int injected_copy_error(const std::filesystem::path& target) {
  auto& fault = copy_fault();
  std::lock_guard lock(fault.mutex);
  if (!fault.matches || fault.fired || !fault.matches(target)) return 0;
  fault.fired = true;
  return fault.error_number;
}

// Copies what is left of `in` to `out`; `injected` (see ScopedCopyFault) fails it halfway.
Status copy_bytes(int in, int out, int injected) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DaemonError::io(errno));
    }
    if (n == 0) break;
    if (injected != 0) {
      (void)write_all_bytes(out, std::string_view(buffer, static_cast<std::size_t>(n) / 2));
      return fail(DaemonError::io(injected));
    }
    if (const int error = write_all_bytes(out, std::string_view(buffer, static_cast<std::size_t>(n))); error != 0) {
      return fail(DaemonError::io(error));
    }
  }
  if (injected != 0) return fail(DaemonError::io(injected));  // an empty source
  return {};
}

// The file a chain of links at `path` ends in (`path` itself when it is no link).
Result<std::filesystem::path> file_named_by(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return fail(DaemonError::io(ec));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(DaemonError::io(ELOOP));
}

}  // namespace

ScopedCopyFault::ScopedCopyFault(std::function<bool(const std::filesystem::path&)> matches, int error_number) {
  auto& fault = copy_fault();
  std::lock_guard lock(fault.mutex);
  fault.matches = std::move(matches);
  fault.error_number = error_number;
  fault.fired = false;
}

ScopedCopyFault::~ScopedCopyFault() {
  auto& fault = copy_fault();
  std::lock_guard lock(fault.mutex);
  fault.matches = nullptr;
}

bool ScopedCopyFault::fired() const {
  auto& fault = copy_fault();
  std::lock_guard lock(fault.mutex);
  return fault.fired;
}

Status copy_file_contents(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                          SymlinkAtTarget at_target) {
  // Only a regular file is copied: a FIFO or a device at the source would block or never end.
  auto opened = common::open_regular_file(source);
  if (!opened) return fail(DaemonError::io_text(std::move(opened.error().text)));
  FileDescriptor in(*opened);
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (at_target == SymlinkAtTarget::Replace) flags |= O_NOFOLLOW;
  FileDescriptor out(::open(target.c_str(), flags, mode & 07777));
  if (!out && errno == ELOOP && at_target == SymlinkAtTarget::Replace) {
    if (::unlink(target.c_str()) != 0) return fail(DaemonError::io(errno));
    out = FileDescriptor(::open(target.c_str(), flags | O_EXCL, mode & 07777));
  }
  if (!out) return fail(DaemonError::io(errno));
  VELK_TRY(copy_bytes(in.get(), out.get(), injected_copy_error(target)));
  if (::fchmod(out.get(), mode & 07777) != 0) return fail(DaemonError::io(errno));
  if (const int error = out.close(); error != 0) return fail(DaemonError::io(error));
  return {};
}

Status replace_file_with_copy(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                              SymlinkAtTarget at_target) {
  auto opened = common::open_regular_file(source);
  if (!opened) return fail(DaemonError::io_text(std::move(opened.error().text)));
  FileDescriptor in(*opened);
  const std::filesystem::path replaced = at_target == SymlinkAtTarget::Follow ? VELK_TRY(file_named_by(target)) : target;
  struct stat old_file {};
  const bool keep_owner = at_target == SymlinkAtTarget::Follow && ::stat(replaced.c_str(), &old_file) == 0;

  const std::filesystem::path temp = sibling_path(replaced, "." + replaced.filename().string() + ".velk-new");
  auto replaced_whole = replace_file_at(
      AT_FDCWD, replaced, temp, mode & 07777,
      [&](int out) -> Status {
        VELK_TRY(copy_bytes(in.get(), out, injected_copy_error(target)));
        // Without the right to give files away (not root) the copy stays this process's.
        if (keep_owner && ::fchown(out, old_file.st_uid, old_file.st_gid) != 0 && errno != EPERM) {
          return fail(DaemonError::io(errno));
        }
        // After the owner: a change of owner may clear mode bits.
        if (::fchmod(out, mode & 07777) != 0) return fail(DaemonError::io(errno));
        return {};
      });
  if (!replaced_whole) (void)::unlink(temp.c_str());
  return replaced_whole;
}

}  // namespace velk::daemon::foundation
