#include "daemon/foundation/kernel_calls.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/device_error.h"

namespace velk::daemon::foundation {

namespace {

// The errors a kernel or a seccomp profile refuses a call with, though they may also be its own.
bool may_be_refusal(int error) { return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG; }

// One call's refusal, kept once found.
class Refusal {
 public:
  bool known() const { return refused_.load(std::memory_order_relaxed); }
  // Whether `error`, a failure of the call, is its refusal: `probe` makes the call in a way that
  // fails for no other reason and gives its errno (0 where it succeeded). errno is left as it was.
  template <class Probe>
  bool confirms(int error, Probe probe) {
    if (known()) return true;
    if (!may_be_refusal(error)) return false;
    const int saved = errno;
    const bool refused = may_be_refusal(probe());
    errno = saved;
    if (refused) refused_.store(true, std::memory_order_relaxed);
    return refused;
  }
  // For a call whose own flags and arguments cannot give a refusing errno.
  bool confirms(int error) {
    if (known()) return true;
    if (!may_be_refusal(error)) return false;
    refused_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<bool> refused_{false};
};

Refusal g_openat2;
Refusal g_statx;
Refusal g_preadv2;
Refusal g_getrandom;
Refusal g_close_range;
Refusal g_pidfd_open;
Refusal g_pidfd_send_signal;
Refusal g_io_uring_setup;

long raw_openat2(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The call itself: glibc's preadv2 answers a refusal with EOPNOTSUPP where flags are given, which
// reads as the file system's own answer and would be asked again on every read.
ssize_t raw_preadv2(int fd, const iovec* vector, std::uint64_t offset, int flags) {
  // The offset in two longs, low first; a 64-bit kernel takes it whole from the first.
  const unsigned long low = static_cast<unsigned long>(offset);
  const unsigned long high = sizeof(long) >= 8 ? 0 : static_cast<unsigned long>(offset >> (4 * sizeof(long)) >> (4 * sizeof(long)));
  return static_cast<ssize_t>(::syscall(SYS_preadv2, fd, vector, vector ? 1 : 0, low, high, flags));
}

// The errno of `result`, a system call's return, or 0 where it succeeded.
int error_of(long result) { return result < 0 ? errno : 0; }

// A lookup of "/" that fails for no other reason than a refusal.
int probe_openat2() {
  const long fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return errno;
  ::close(static_cast<int>(fd));
  return 0;
}

void from_stat(const struct stat& plain, struct statx& out) {
  out = {};
  out.stx_mask = STATX_BASIC_STATS;
  out.stx_blksize = static_cast<std::uint32_t>(plain.st_blksize);
  out.stx_nlink = static_cast<std::uint32_t>(plain.st_nlink);
  out.stx_uid = plain.st_uid;
  out.stx_gid = plain.st_gid;
  out.stx_mode = static_cast<std::uint16_t>(plain.st_mode);
  out.stx_ino = plain.st_ino;
  out.stx_size = static_cast<std::uint64_t>(plain.st_size);
  out.stx_blocks = static_cast<std::uint64_t>(plain.st_blocks);
  out.stx_atime = {plain.st_atim.tv_sec, static_cast<std::uint32_t>(plain.st_atim.tv_nsec), 0};
  out.stx_mtime = {plain.st_mtim.tv_sec, static_cast<std::uint32_t>(plain.st_mtim.tv_nsec), 0};
  out.stx_ctime = {plain.st_ctim.tv_sec, static_cast<std::uint32_t>(plain.st_ctim.tv_nsec), 0};
  out.stx_rdev_major = ::major(plain.st_rdev);
  out.stx_rdev_minor = ::minor(plain.st_rdev);
  out.stx_dev_major = ::major(plain.st_dev);
  out.stx_dev_minor = ::minor(plain.st_dev);
}

DaemonError random_source_error(std::string_view source, int error) {
  return DaemonError::io_text("reading the random source " + std::string(source) + ": " + common::os_error_text(error));
}

Status fill_from_urandom(std::span<unsigned char> bytes) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(random_source_error("/dev/urandom", errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;  // a character device that ends is not the one asked for
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != 0) return fail(random_source_error("/dev/urandom", error));
  return {};
}

}  // namespace

int openat2_call(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
  if (g_openat2.known()) {
    errno = ENOSYS;
    return -1;
  }
  const long fd = raw_openat2(dir_fd, path, flags, resolve);
  if (fd >= 0) return static_cast<int>(fd);
  if (g_openat2.confirms(errno, probe_openat2)) errno = ENOSYS;
  return -1;
}

bool openat2_resolves_cached() {
  static const bool supported = [] {
    const long fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, RESOLVE_CACHED);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0 || !may_be_refusal(errno);
  }();
  return supported;
}

int stat_descriptor(int fd, int flags, unsigned mask, struct statx& out, StatFallback fallback) {
  // The call itself: glibc's statx answers ENOSYS from fstatat, unasked, and without the caller's
  // say on waiting.
  const auto raw_statx = [](int dir_fd, const char* path, int at_flags, unsigned want, struct statx* into) {
    return ::syscall(SYS_statx, dir_fd, path, at_flags, want, into);
  };
  if (!g_statx.known()) {
    if (raw_statx(fd, "", AT_EMPTY_PATH | flags, mask, &out) == 0) return 0;
    const int error = errno;
    const auto probe = [&] {
      struct statx root {};
      return error_of(raw_statx(AT_FDCWD, "/", 0, STATX_TYPE, &root));
    };
    if (!g_statx.confirms(error, probe)) return error;
  }
  if (fallback == StatFallback::None) return ENOSYS;
  struct stat plain {};
  if (::fstat(fd, &plain) != 0) return errno;
  from_stat(plain, out);
  return 0;
}

ssize_t read_at(int fd, void* into, std::size_t size, std::uint64_t offset, ReadWait wait) {
  ssize_t n = 0;
  if (wait == ReadWait::Yes) {
    do {
      n = ::pread(fd, into, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
  }
  if (g_preadv2.known()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  iovec vector{into, size};
  do {
    n = raw_preadv2(fd, &vector, offset, RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  const int error = errno;
  // No reads that refuse to wait on this file system (its own EOPNOTSUPP), or none in this process.
  const auto probe = [] { return error_of(raw_preadv2(-1, nullptr, 0, RWF_NOWAIT)); };
  errno = g_preadv2.confirms(error, probe) ? EOPNOTSUPP : error;
  return -1;
}

Status fill_random(std::span<unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && !g_getrandom.known()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    const auto probe = [] { return error_of(::getrandom(nullptr, 0, GRND_NONBLOCK)); };
    if (!g_getrandom.confirms(error, probe)) return fail(random_source_error("getrandom", error));
  }
  if (done == bytes.size()) return {};
  return fill_from_urandom(bytes.subspan(done));
}

int close_descriptors_from(unsigned first) {
  if (!g_close_range.known()) {
    if (::syscall(SYS_close_range, first, ~0U, 0U) == 0) return 0;
    // With no flags and `first` at most ~0U it has no other EINVAL, EPERM or ENOSYS of its own.
    const int error = errno;
    if (!g_close_range.confirms(error)) return error;
  }
  for (unsigned fd = first; fd < 65536; ++fd) ::close(static_cast<int>(fd));
  return 0;
}

int open_process_handle(pid_t pid) {
  if (g_pidfd_open.known()) {
    errno = ENOSYS;
    return -1;
  }
  const long handle = ::syscall(SYS_pidfd_open, pid, 0U);
  if (handle >= 0) return static_cast<int>(handle);
  // Its own EINVAL is for a pid that is not positive or a flag; asked of this process, neither.
  const auto probe = [] {
    const long own = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
    if (own < 0) return errno;
    ::close(static_cast<int>(own));
    return 0;
  };
  if (g_pidfd_open.confirms(errno, probe)) errno = ENOSYS;
  return -1;
}

bool wait_child_end_without_handle(pid_t pid, WaitClock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited != 0 && errno == EINTR) continue;
    if (waited != 0 || info.si_pid != 0) return true;
    if (WaitClock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

int signal_process_handle(int handle, int signal) {
  if (g_pidfd_send_signal.known()) return ENOSYS;
  if (::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0U) == 0) return 0;
  const int error = errno;
  // Signal 0 to this process's own handle fails for no other reason than a refusal.
  const auto probe = [] {
    const long own = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
    if (own < 0) return 0;  // nothing to ask with: the error stays the call's own
    const int result = error_of(::syscall(SYS_pidfd_send_signal, static_cast<int>(own), 0, nullptr, 0U));
    ::close(static_cast<int>(own));
    return result;
  };
  return g_pidfd_send_signal.confirms(error, probe) ? ENOSYS : error;
}

int io_uring_setup_call(unsigned entries, io_uring_params& params) {
  if (g_io_uring_setup.known()) {
    errno = ENOSYS;
    return -1;
  }
  const long ring = ::syscall(SYS_io_uring_setup, entries, &params);
  if (ring >= 0) return static_cast<int>(ring);
  // Its own EINVAL is for entries or flags out of range, EPERM for flags that need privilege: the
  // same asked with one entry and no flags fails for no other reason.
  const auto probe = [] {
    io_uring_params plain{};
    const long own = ::syscall(SYS_io_uring_setup, 1U, &plain);
    if (own < 0) return errno;
    ::close(static_cast<int>(own));
    return 0;
  };
  if (g_io_uring_setup.confirms(errno, probe)) errno = ENOSYS;
  return -1;
}

int io_uring_enter_call(int ring, unsigned to_submit) {
  long submitted = -1;
  do {
    submitted = ::syscall(SYS_io_uring_enter, ring, to_submit, 0U, 0U, nullptr, std::size_t{0});
  } while (submitted < 0 && errno == EINTR);
  return static_cast<int>(submitted);
}

int thread_start_refusal() {
  // A size below the first version of the arguments: a kernel with clone3 answers EINVAL and
  // starts nothing; a refusal comes before it looks.
  if (::syscall(SYS_clone3, nullptr, std::size_t{0}) == 0) return 0;
  const int error = errno;
  return error == EINVAL || error == ENOSYS ? 0 : error;
}

}  // namespace velk::daemon::foundation
