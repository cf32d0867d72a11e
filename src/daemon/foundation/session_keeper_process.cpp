#include "daemon/foundation/session_keeper_process.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/starting_limits.h"

namespace velk::daemon::foundation {
namespace {

// The keeper runs in a forked copy of the multi-threaded daemon and never execs, so from the fork
// on it makes system calls only: no allocation, no locks, no exceptions.

// Processes seen in one scan of /proc, and a bitmap of the pids found below the keeper.
constexpr std::size_t kScanEntries = std::size_t{1} << 18;
constexpr std::size_t kPidBits = std::size_t{1} << 22;  // PID_MAX_LIMIT on 64-bit systems

struct ProcessScan {
  pid_t* pids = nullptr;
  pid_t* parents = nullptr;
  unsigned char* below = nullptr;
  std::size_t count = 0;
};

bool has_bit(const unsigned char* bits, pid_t pid) {
  return pid > 0 && static_cast<std::size_t>(pid) < kPidBits && (bits[pid >> 3] >> (pid & 7) & 1) != 0;
}
void set_bit(unsigned char* bits, pid_t pid) { bits[pid >> 3] = static_cast<unsigned char>(bits[pid >> 3] | 1 << (pid & 7)); }

// One int to the daemon (an errno on the status pipe, a wait status on the exit pipe).
void send_int(int value, int fd = kKeeperStatus) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// The parent and state of a process from /proc/<pid>/stat; false when it cannot be read.
bool read_parent(pid_t pid, pid_t& parent, char& state) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t rest = pid; rest > 0 && n < 15; rest /= 10) digits[n++] = static_cast<char>('0' + rest % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // "pid (name) S ppid ...": the name is at most 15 bytes, so its closing parenthesis is the last
  // one within the first 256 bytes.
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < got; ++i) {
    if (text[i] == ')') close_paren = i;
  }
  if (close_paren < 0 || close_paren + 4 >= got) return false;
  state = text[close_paren + 2];
  long value = 0;
  ssize_t i = close_paren + 4;
  for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  if (i == close_paren + 4) return false;
  parent = static_cast<pid_t>(value);
  return true;
}

// Sends SIGKILL to every live process below `self` that one scan of /proc finds; the count.
// Each is signalled through a pidfd opened before its parent is checked again, so a pid that was
// reused meanwhile is never signalled. Where pidfds are refused only the keeper's own children
// are signalled, by pid: one not yet reaped keeps it. What they leave is handed to the keeper,
// a subreaper, and signalled by a later scan.
std::size_t kill_live_descendants(ProcessScan& scan, pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  scan.count = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      long pid = 0;
      const char* name = entry->d_name;
      for (; *name >= '0' && *name <= '9'; ++name) pid = pid * 10 + (*name - '0');
      if (*name != '\0' || pid <= 0 || static_cast<std::size_t>(pid) >= kPidBits || scan.count == kScanEntries) continue;
      pid_t parent = 0;
      char state = 0;
      // A zombie has no children left (they were handed on when it died) and runs no more.
      if (!read_parent(static_cast<pid_t>(pid), parent, state) || state == 'Z' || state == 'X') continue;
      scan.pids[scan.count] = static_cast<pid_t>(pid);
      scan.parents[scan.count] = parent;
      ++scan.count;
    }
  }
  ::close(dir);
  std::memset(scan.below, 0, kPidBits / 8);
  set_bit(scan.below, self);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < scan.count; ++i) {
      if (!has_bit(scan.below, scan.pids[i]) && has_bit(scan.below, scan.parents[i])) {
        set_bit(scan.below, scan.pids[i]);
        grew = true;
      }
    }
  }
  std::size_t killed = 0;
  for (std::size_t i = 0; i < scan.count; ++i) {
    const pid_t pid = scan.pids[i];
    if (pid == self || !has_bit(scan.below, pid)) continue;
    const bool own_child = scan.parents[i] == self;
    const int handle = open_process_handle(pid);
    if (handle < 0) {
      if (errno == ENOSYS && own_child && ::kill(pid, SIGKILL) == 0) ++killed;
      continue;
    }
    pid_t parent = 0;
    char state = 0;
    if (read_parent(pid, parent, state) && parent == scan.parents[i]) {
      const int error = signal_process_handle(handle, SIGKILL);
      if (error == 0 || (error == ENOSYS && own_child && ::kill(pid, SIGKILL) == 0)) ++killed;
    }
    ::close(handle);
  }
  return killed;
}

// Reaps every child that has ended; true when one was. The program's status is kept.
bool reap_ended(pid_t program, int& program_status, bool& program_ended) {
  bool any = false;
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    any = true;
    if (pid == program) {
      program_status = status;
      program_ended = true;
    }
  }
  return any;
}

}  // namespace

[[noreturn]] void run_keeper(const KeeperPlan& plan) {
  ::setsid();
  // For the program and all it starts.
  restore_starting_limits();
  // Descriptors: the plan's at 0..5 (by way of copies above them, so none overwrites another),
  // every other one of the daemon closed, so that no pipe or socket of it is held here.
  int sources[kKeeperFds];
  for (int i = 0; i < kKeeperFds; ++i) sources[i] = plan.fds[i];
  const auto fail_early = [&] {
    send_int(errno, plan.fds[4]);
    ::_exit(127);
  };
  if (sources[2] < 0 && (sources[2] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) fail_early();
  int moved[kKeeperFds];
  for (int i = 0; i < kKeeperFds; ++i) {
    if ((moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 64)) < 0) fail_early();
  }
  for (int i = 0; i < kKeeperFds; ++i) {
    if (::dup2(moved[i], i) < 0) {
      send_int(errno, moved[4]);
      ::_exit(127);
    }
  }
  ::fcntl(kKeeperLifeline, F_SETFD, FD_CLOEXEC);
  ::fcntl(kKeeperStatus, F_SETFD, FD_CLOEXEC);
  ::fcntl(kKeeperExit, F_SETFD, FD_CLOEXEC);
  // A descriptor of the daemon left open would be the program's too.
  if (const int error = close_descriptors_from(unsigned{kKeeperFds}); error != 0) {
    send_int(error, kKeeperStatus);
    ::_exit(127);
  }

  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);  // the keeper takes SIGCHLD from a signalfd, and nothing else
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  const int child_events = ::signalfd(-1, &child_signal, SFD_CLOEXEC);

  ProcessScan scan;
  void* memory = ::mmap(nullptr, 2 * kScanEntries * sizeof(pid_t) + kPidBits / 8, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (child_events < 0 || memory == MAP_FAILED || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_int(errno);
    ::_exit(127);
  }
  scan.pids = static_cast<pid_t*>(memory);
  scan.parents = scan.pids + kScanEntries;
  scan.below = reinterpret_cast<unsigned char*>(scan.parents + kScanEntries);

  const pid_t program = ::fork();
  if (program < 0) {
    send_int(errno);
    ::_exit(127);
  }
  if (program == 0) {
    // A session of its own, as a shell that owns its terminal needs.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    send_int(errno);
    ::_exit(127);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close(null);
  ::close(kKeeperStatus);

  const pid_t self = ::getpid();
  int status = 0;
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {{kKeeperLifeline, POLLIN, 0}, {child_events, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(child_events, &info, sizeof info) < 0 && errno == EINTR) {
      }
    }
    reap_ended(program, status, ended);
    if (fds[0].revents) break;  // the lifeline closed
  }
  // Everything below goes, the program too when it still runs, until no child is left.
  for (;;) {
    const std::size_t killed = kill_live_descendants(scan, self);
    const bool reaped = reap_ended(program, status, ended);
    if (killed > 0 && reaped) continue;
    int child_status = 0;
    pid_t pid;
    do {
      pid = ::waitpid(-1, &child_status, 0);
    } while (pid < 0 && errno == EINTR);
    if (pid < 0) break;  // no child left
    if (pid == program) {
      status = child_status;
      ended = true;
    }
  }
  // The daemon learns the program's status from here: the keeper's own cannot carry a core dump.
  if (ended) send_int(status, kKeeperExit);
  if (ended && WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::kill(self, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);
  }
  ::_exit(ended && WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace velk::daemon::foundation
