#include "testing/scoped_mount.h"

#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velk::testing {

namespace fs = std::filesystem;

namespace {

std::string failure_of(int mounted, const char* what, const fs::path& at) {
  return mounted == 0 ? std::string() : std::string(what) + " at " + at.string() + ": " + std::strerror(errno);
}

}  // namespace

ScopedMount ScopedMount::tmpfs(const fs::path& at, unsigned mib) {
  std::error_code ec;
  fs::create_directories(at, ec);
  const std::string size = "size=" + std::to_string(mib) + "m";
  return ScopedMount(at, failure_of(::mount("velk-test", at.c_str(), "tmpfs", 0, size.c_str()), "tmpfs", at));
}

ScopedMount ScopedMount::bind(const fs::path& source, const fs::path& at) {
  return ScopedMount(at, failure_of(::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), "bind mount", at));
}

ScopedMount ScopedMount::read_only(const fs::path& at) { return read_only_bind(at, at); }

ScopedMount ScopedMount::read_only_bind(const fs::path& source, const fs::path& at) {
  if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return ScopedMount(at, failure_of(-1, "bind mount", at));
  }
  ScopedMount mounted(at, "");
  if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    ScopedMount failed(at, failure_of(-1, "read-only remount", at));
    ::umount2(at.c_str(), MNT_DETACH);
    mounted.failure_ = "unmounted";
    return failed;
  }
  return mounted;
}

bool ScopedMount::fill(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  bool full = false;
  while (!full) {
    const ssize_t wrote = ::write(fd, block.data(), block.size());
    if (wrote < 0) full = errno == ENOSPC;
    if (wrote <= 0) break;
  }
  ::close(fd);
  return full;
}

ScopedMount::ScopedMount(ScopedMount&& other) noexcept : at_(std::move(other.at_)), failure_(std::move(other.failure_)) {
  other.failure_ = "moved";
}

ScopedMount::~ScopedMount() {
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace velk::testing
