#include "daemon/foundation/child_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/foundation/starting_limits.h"

namespace velk::daemon::foundation {
namespace {

// The child runs in the daemon's memory, on this thread's stack below the caller's frame, until it
// execs: system calls only, through syscall(), so that no sanitizer or library state of the daemon
// is touched, and it never returns.
#define VELK_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Tells the daemon why on `report` (close-on-exec), and ends.
[[noreturn]] VELK_CHILD_CODE void fail(int report, long result) {
  const int error = result < 0 ? errno : EIO;
  ::syscall(SYS_write, report, &error, sizeof error);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Puts `fd` at `target`; a descriptor already there loses its close-on-exec flag instead.
VELK_CHILD_CODE long place(int fd, int target) {
  if (fd == ChildLaunch::kInherited) return 0;
  int source = fd;
  if (fd == ChildLaunch::kNullDevice) {
    source = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY));
    if (source < 0) return -1;
    if (source == target) return 0;
  }
  const long placed = source == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0)
                                       : ::syscall(SYS_dup3, source, target, 0);
  if (fd == ChildLaunch::kNullDevice) ::syscall(SYS_close, source);
  return placed < 0 ? -1 : 0;
}

[[noreturn]] VELK_CHILD_CODE void child_main(const ChildLaunch& launch, int report) {
  // Its own copy of the handlers: all back to the default before any signal, blocked since the
  // vfork, can reach a handler of the daemon in the daemon's memory.
  const unsigned long default_action[4] = {};  // the kernel's sigaction: SIG_DFL, no flags, no mask
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, 8);
  }
  long result = ::syscall(SYS_setpgid, 0, 0);
  if (result < 0) fail(report, result);
  if ((result = place(launch.stdin_fd, 0)) < 0 || (result = place(launch.stdout_fd, 1)) < 0 ||
      (result = place(launch.stderr_fd, 2)) < 0) {
    fail(report, result);
  }
  if (launch.working_dir != nullptr && (result = ::syscall(SYS_chdir, launch.working_dir)) < 0) {
    fail(report, result);
  }
  restore_starting_limits();
  const unsigned long no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, 8);
  fail(report, ::syscall(SYS_execve, launch.executable, launch.argv, launch.envp));
}

}  // namespace

std::expected<pid_t, std::error_code> launch_child(const ChildLaunch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // No handler of the daemon may run in the child before it has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // This thread goes on once the child has executed the program or ended. (A thread sanitizer
  // makes this a fork, which the child's system calls are just as safe in.)
  const pid_t pid = ::vfork();
  if (pid == 0) child_main(launch, report[1]);
  const int vfork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  int error = pid < 0 ? vfork_error : 0;
  if (pid > 0) {
    // Nothing once the program runs: the write end closed with the exec.
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != sizeof error) error = 0;
  }
  ::close(report[0]);
  if (error == 0) return pid;
  while (pid > 0 && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(std::error_code(error, std::system_category()));
}

}  // namespace velk::daemon::foundation
