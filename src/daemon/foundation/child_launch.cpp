#include "daemon/foundation/child_launch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "daemon/foundation/starting_limits.h"

namespace velk::daemon::foundation {
namespace {

// Far more than the child's few system calls take.
constexpr std::size_t kChildStack = std::size_t{64} << 10;

struct Start {
  const ChildLaunch* launch;
  std::atomic<int> error{0};  // set by the child when a step fails
};

// The child runs in the daemon's memory and on the thread's TLS until it execs: system calls
// only, through syscall(), so that no sanitizer or library state of the daemon is touched.
#define VELK_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

VELK_CHILD_CODE int fail(Start& start, long result) {
  start.error.store(result < 0 ? errno : EIO, std::memory_order_relaxed);
  ::syscall(SYS_exit, 127);
  return 127;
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

VELK_CHILD_CODE int child_main(void* argument) {
  auto& start = *static_cast<Start*>(argument);
  const ChildLaunch& launch = *start.launch;
  // Its own copy of the handlers (no CLONE_SIGHAND): all back to the default before any signal,
  // blocked since the clone, can reach a handler of the daemon in the daemon's memory.
  const unsigned long default_action[4] = {};  // the kernel's sigaction: SIG_DFL, no flags, no mask
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, 8);
  }
  long result = ::syscall(SYS_setpgid, 0, 0);
  if (result < 0) return fail(start, result);
  if ((result = place(launch.stdin_fd, 0)) < 0 || (result = place(launch.stdout_fd, 1)) < 0 ||
      (result = place(launch.stderr_fd, 2)) < 0) {
    return fail(start, result);
  }
  if (launch.working_dir != nullptr && (result = ::syscall(SYS_chdir, launch.working_dir)) < 0) {
    return fail(start, result);
  }
  restore_starting_limits();
  const unsigned long no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, 8);
  result = ::syscall(SYS_execve, launch.executable, launch.argv, launch.envp);
  return fail(start, result);
}

}  // namespace

std::expected<pid_t, std::error_code> launch_child(const ChildLaunch& launch) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
  Start start{&launch};
  // No handler of the daemon may run in the child before it has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // CLONE_VFORK: this thread goes on once the child has executed the program or ended.
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &start);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return std::unexpected(std::error_code(clone_error, std::system_category()));
  if (const int error = start.error.load(std::memory_order_relaxed); error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return pid;
}

}  // namespace velk::daemon::foundation
