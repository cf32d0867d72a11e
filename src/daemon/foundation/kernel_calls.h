#pragma once
// The system calls newer than the oldest kernel or sandbox profile the daemon runs under, each
// made here and nowhere else, with what it falls back to where it is refused.
//
// A call is refused with ENOSYS by a kernel older than it, and with EPERM (or EINVAL, E2BIG) by a
// seccomp profile older than it, as container runtimes' and systemd's defaults do. Those errnos may
// also be a call's own, so a failure with one of them is checked by a call that cannot fail
// otherwise; once a refusal is found it is remembered for the whole process (only the refusal: a
// process forked before a filter was put on it asks again). Any other errno is the call's own and
// is returned as the failure it is, never read as "absent" or as success.
//
// Where a call has no fallback here, its refusal is reported as ENOSYS whatever the refusing errno
// was, so that a caller takes its own fallback on that one value.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/daemon_error.h"

struct io_uring_params;

namespace velk::daemon::foundation {

// An errno value as an error code of the system category.
inline std::error_code os_error(int number) { return {number, std::system_category()}; }

// openat2(`dir_fd`, `path`, {`flags` | O_CLOEXEC, `resolve`}), EINTR retried: the new descriptor,
// or -1 with errno (ENOSYS where openat2 is refused here: before Linux 5.6 or by a seccomp profile).
int openat2_call(int dir_fd, const char* path, int flags, std::uint64_t resolve);
// Whether openat2 takes RESOLVE_CACHED here (Linux 5.12 on), asked once.
bool openat2_resolves_cached();

// What statx may be answered with where it is refused.
enum class StatFallback {
  Fstat,  // fstat, which may ask a network or FUSE file system's server however `flags` ask
  None,   // nothing: ENOSYS
};
// statx of the descriptor `fd` itself (AT_EMPTY_PATH | `flags`, `mask`): 0, or the errno of the
// failure. Where statx is refused (before Linux 4.11, or by a seccomp profile) it is answered from
// fstat: stx_mask STATX_BASIC_STATS, no attribute known (stx_attributes_mask 0), no mount id.
int stat_descriptor(int fd, int flags, unsigned mask, struct statx& out, StatFallback fallback = StatFallback::Fstat);

// Whether a read may wait for the disk or a file system's server.
enum class ReadWait { No, Yes };
// Up to `size` bytes of `fd` at `offset` into `into`, EINTR retried: the count, or -1 with errno.
// ReadWait::Yes reads with pread. ReadWait::No reads only what the page cache holds (preadv2 with
// RWF_NOWAIT) and fails with EAGAIN where the read would wait, and with EOPNOTSUPP where no such
// read is to be had: preadv2 refused here (before Linux 4.6, or by a seccomp profile), RWF_NOWAIT
// unknown (before 4.14), or the file's file system cannot read that way (tmpfs and procfs on Linux
// 6). The caller then knows best whether a plain read of that file may wait.
ssize_t read_at(int fd, void* into, std::size_t size, std::uint64_t offset, ReadWait wait);

// Fills `bytes` from the kernel's random pool: getrandom, or /dev/urandom where getrandom is
// refused (before Linux 3.17, or by a seccomp profile). A failure names the source that failed.
Status fill_random(std::span<unsigned char> bytes);

// Closes every descriptor from `first` up: close_range, or one close each up to 65535 where it is
// refused (before Linux 5.9, or by a seccomp profile). 0, or the errno of a failure of another
// kind. Async-signal-safe: for a child forked from the threaded daemon.
int close_descriptors_from(unsigned first);

// A descriptor for the process `pid` (pidfd_open), readable once it has ended: -1 with errno on
// failure (ENOSYS where pidfd_open is refused: before Linux 5.3, or by a seccomp profile).
// Async-signal-safe.
int open_process_handle(pid_t pid);
// Where pidfd_open is refused, in a pidfd's poll's stead: waits until the child `pid` of this
// process has ended, without reaping it, looking every few milliseconds, or until `deadline`.
// True once it has ended (or was reaped already).
bool wait_child_end_without_handle(pid_t pid, WaitClock::time_point deadline);
// Sends `signal` to the process of `handle` (pidfd_send_signal): 0, or the errno of the failure
// (ENOSYS where pidfd_send_signal is refused). Async-signal-safe.
int signal_process_handle(int handle, int signal);

// A new io_uring of `entries` entries with no flags (io_uring_setup), `params` filled as the kernel
// answers: its descriptor, or -1 with errno (ENOSYS where io_uring is refused: before Linux 5.1,
// disabled by the kernel.io_uring_disabled sysctl, or by a seccomp profile).
int io_uring_setup_call(unsigned entries, struct io_uring_params& params);
// Submits `to_submit` entries of the io_uring `ring` without waiting (io_uring_enter), EINTR
// retried: the count submitted, or -1 with errno.
int io_uring_enter_call(int ring, unsigned to_submit);

// Whether no thread can start here: where clone3 is refused with another errno than ENOSYS (which
// a seccomp profile older than the call gives as EPERM), glibc has no way left to start a thread.
// That errno, or 0 where threads start (clone3 present, or refused with ENOSYS so that glibc
// falls back to clone).
int thread_start_refusal();

}  // namespace velk::daemon::foundation
