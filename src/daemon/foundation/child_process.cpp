#include "daemon/foundation/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/file_descriptor.h"

extern char** environ;

namespace velk::daemon::foundation {
namespace {

std::error_code os_error(int number) { return {number, std::system_category()}; }

std::string signal_name(int signal) {
  if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return {};
}

// The child's environment as "NAME=value" texts.
std::vector<std::string> child_environment(const ChildRequest& request) {
  std::vector<std::string> env;
  if (!request.clear_env) {
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : request.env_changes) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

bool changes_path(const ChildRequest& request) {
  return request.clear_env ||
         std::any_of(request.env_changes.begin(), request.env_changes.end(),
                     [](const auto& change) { return change.first == "PATH"; });
}

// Looks a bare program name up in a PATH value (execvp's rules, without its shell fallback).
std::expected<std::string, std::error_code> resolve_in_path_value(const std::string& program,
                                                                  const std::string& path_value) {
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    const std::size_t colon = std::min(path_value.find(':', start), path_value.size());
    std::string dir = path_value.substr(start, colon - start);
    start = colon + 1;
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  return std::unexpected(os_error(error));
}

// The same in the child's PATH.
std::expected<std::string, std::error_code> resolve_in_path(const std::string& program,
                                                            const std::vector<std::string>& env) {
  std::string path_value = "/bin:/usr/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_value = entry.substr(5);
  }
  return resolve_in_path_value(program, path_value);
}

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available, keeping at most `cap` bytes in `sink` (`cut` set once more came);
// closes the descriptor at end of stream or on a read error. A few reads per call, so a child
// that never stops writing cannot keep the caller from its other streams and its deadline.
void drain(FileDescriptor& fd, std::string& sink, std::size_t cap, bool& cut) {
  char buffer[65536];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = cap - std::min(sink.size(), cap);
      if (static_cast<std::size_t>(n) > room) cut = true;
      sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.close();
    return;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Empty signal mask, every disposition at its default (SIGPIPE too), and a process group of its own.
void set_child_signals_and_group(SpawnSetup& setup) {
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &signals);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}


// ---- The session keeper. It runs in a forked copy of the multi-threaded daemon and never execs,
// so from the fork on it makes system calls only: no allocation, no locks, no exceptions.

// The keeper's descriptors after its set-up: the program's three standard streams, then these.
constexpr int kKeeperLifeline = 3;
constexpr int kKeeperStatus = 4;  // close-on-exec: EOF tells the parent the program was executed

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

void report_errno(int error, int fd = kKeeperStatus) {
  while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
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
// reused meanwhile is never signalled.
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
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) continue;
    pid_t parent = 0;
    char state = 0;
    if (read_parent(pid, parent, state) && parent == scan.parents[i] &&
        ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
      ++killed;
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

struct KeeperPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[5];  // the program's stdin, stdout, stderr (-1: the null device), the lifeline, the status pipe
};

[[noreturn]] void run_keeper(const KeeperPlan& plan) {
  ::setsid();
  // Descriptors: the five at 0..4 (by way of copies above them, so none overwrites another),
  // every other one of the daemon closed, so that no pipe or socket of it is held here.
  int sources[5];
  for (int i = 0; i < 5; ++i) sources[i] = plan.fds[i];
  const auto fail_early = [&] {
    report_errno(errno, plan.fds[4]);
    ::_exit(127);
  };
  if (sources[2] < 0 && (sources[2] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) fail_early();
  int moved[5];
  for (int i = 0; i < 5; ++i) {
    if ((moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 64)) < 0) fail_early();
  }
  for (int i = 0; i < 5; ++i) {
    if (::dup2(moved[i], i) < 0) {
      report_errno(errno, moved[4]);
      ::_exit(127);
    }
  }
  ::fcntl(kKeeperLifeline, F_SETFD, FD_CLOEXEC);
  ::fcntl(kKeeperStatus, F_SETFD, FD_CLOEXEC);
  if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0) {
    for (int fd = 5; fd < 65536; ++fd) ::close(fd);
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
    report_errno(errno);
    ::_exit(127);
  }
  scan.pids = static_cast<pid_t*>(memory);
  scan.parents = scan.pids + kScanEntries;
  scan.below = reinterpret_cast<unsigned char*>(scan.parents + kScanEntries);

  const pid_t program = ::fork();
  if (program < 0) {
    report_errno(errno);
    ::_exit(127);
  }
  if (program == 0) {
    // A session of its own, as a shell that owns its terminal needs.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    report_errno(errno);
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

}  // namespace

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

std::expected<SessionChild, std::error_code> spawn_session_child(const SessionChildRequest& request) {
  std::string path = request.program;
  if (path.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    auto resolved = resolve_in_path_value(path, search != nullptr ? search : "/bin:/usr/bin");
    if (!resolved) return std::unexpected(resolved.error());
    path = std::move(*resolved);
  }
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  std::optional<Pipe> err;
  if (request.stderr_pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }
  auto lifeline = make_pipe();
  if (!lifeline) return std::unexpected(lifeline.error());
  auto exec_status = make_pipe();
  if (!exec_status) return std::unexpected(exec_status.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  static char* const kNoEnvironment[] = {nullptr};
  const KeeperPlan plan{path.c_str(),
                        argv.data(),
                        environ != nullptr ? environ : kNoEnvironment,
                        {in->read_end.get(), out->write_end.get(), err ? err->write_end.get() : -1,
                         lifeline->read_end.get(), exec_status->write_end.get()}};

  // No handler of the daemon may run in the keeper before it has reset them all.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_keeper(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(os_error(fork_error));

  in->read_end.close();
  out->write_end.close();
  if (err) err->write_end.close();
  lifeline->read_end.close();
  exec_status->write_end.close();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(exec_status->read_end.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    // The keeper ends once its program did not start (or at once, when it could not set up).
    lifeline->write_end.close();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(got == sizeof exec_error && exec_error != 0 ? exec_error : EIO));
  }
  return SessionChild{pid, std::move(in->write_end), std::move(out->read_end),
                      err ? std::move(err->read_end) : FileDescriptor(), std::move(lifeline->write_end)};
}

void end_session_child(pid_t keeper, FileDescriptor& lifeline, std::chrono::milliseconds limit) {
  lifeline.close();
  FileDescriptor exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
  if (exit_watch) {
    const auto deadline = WaitClock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
      pollfd fd{exit_watch.get(), POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
      if (ready > 0) return;
      if (ready == 0 || errno != EINTR) break;
    }
  }
  // A keeper that cannot finish is ended itself.
  ::kill(-keeper, SIGKILL);
}

ExitStatus ExitStatus::from_siginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_pid == 0) return status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    status.signal = info.si_status;
    status.core_dumped = info.si_code == CLD_DUMPED;
  }
  return status;
}

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
    status.core_dumped = WCOREDUMP(wait_status);
  }
  return status;
}

std::string ExitStatus::signal_text() const {
  if (!signal) return {};
  std::string text = "signal: " + std::to_string(*signal);
  if (const std::string name = signal_name(*signal); !name.empty()) text += " (" + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return signal_text();
  return "unknown status";
}

namespace {

// ---- run_child's steps.

// What posix_spawn is given: the program's path, whether PATH is searched, and the environment
// ("NAME=value" texts; unused when the daemon's own is handed over as it stands).
struct Launch {
  std::string executable;
  bool use_spawnp = false;
  bool inherit_as_is = false;
  std::vector<std::string> env;
};

std::expected<Launch, std::error_code> prepare_launch(const ChildRequest& request) {
  Launch launch;
  // An unchanged environment is handed over as it stands, without a copy per child.
  launch.inherit_as_is = !request.clear_env && request.env_changes.empty();
  if (!launch.inherit_as_is) launch.env = child_environment(request);

  launch.executable = request.program;
  const bool search_path = request.program.find('/') == std::string::npos;
  if (search_path && changes_path(request)) {
    auto resolved = resolve_in_path(request.program, launch.env);
    if (!resolved) return std::unexpected(resolved.error());
    launch.executable = *resolved;
  }
  launch.use_spawnp = search_path && !changes_path(request);
  return launch;
}

// The parent's side of a started child: its streams (each closed once done with) and a pidfd
// that turns readable when it ends.
struct StartedChild {
  pid_t pid = -1;
  FileDescriptor stdin_fd;
  FileDescriptor stdout_fd;
  FileDescriptor stderr_fd;
  FileDescriptor exit_watch;
  bool exited = false;

  // The child's exit is watched too, so a child that closed its streams but keeps running is
  // still caught by the limit.
  bool busy() const { return stdout_fd || stderr_fd || stdin_fd || (exit_watch && !exited); }
};

// posix_spawn(p) of the program with the request's arguments and the launch's environment.
std::expected<pid_t, std::error_code> spawn_program(const ChildRequest& request, const Launch& launch,
                                                    const SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!launch.inherit_as_is) {
    envp.reserve(launch.env.size() + 1);
    for (const auto& entry : launch.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  static char* const kNoEnvironment[] = {nullptr};
  char* const* child_env = !launch.inherit_as_is ? envp.data() : environ != nullptr ? environ : kNoEnvironment;

  pid_t pid = -1;
  const char* executable = launch.executable.c_str();
  const int spawn_error =
      launch.use_spawnp ? posix_spawnp(&pid, executable, &setup.actions, &setup.attributes, argv.data(), child_env)
                        : posix_spawn(&pid, executable, &setup.actions, &setup.attributes, argv.data(), child_env);
  if (spawn_error != 0) return std::unexpected(os_error(spawn_error));
  return pid;
}

std::expected<StartedChild, std::error_code> start_child(const ChildRequest& request, const Launch& launch) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  std::optional<Pipe> in;
  if (request.stdin_mode == ChildStdin::Bytes) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
  }

  SpawnSetup setup;
  if (request.stdin_mode == ChildStdin::Null) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else if (in) {
    posix_spawn_file_actions_adddup2(&setup.actions, in->read_end.get(), STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write_end.get(), STDERR_FILENO);
  if (request.working_dir) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir->c_str());
  }
  // The child leads a process group of its own, so the time limit can end everything it started.
  set_child_signals_and_group(setup);

  auto pid = spawn_program(request, launch, setup);
  if (!pid) return std::unexpected(pid.error());
  StartedChild child{.pid = *pid};

  out->write_end.close();
  err->write_end.close();
  if (in) {
    in->read_end.close();
    child.stdin_fd = std::move(in->write_end);
    if (request.stdin_bytes.empty()) child.stdin_fd.close();
  }
  child.stdout_fd = std::move(out->read_end);
  child.stderr_fd = std::move(err->read_end);
  set_nonblocking(child.stdout_fd.get());
  set_nonblocking(child.stderr_fd.get());
  if (child.stdin_fd) set_nonblocking(child.stdin_fd.get());
  child.exit_watch = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  return child;
}

// One write of what is left of the standard input; closes it once all went in, or on a failure.
void feed_stdin(StartedChild& child, const ChildRequest& request, short revents, ChildOutput& output) {
  const std::string& bytes = request.stdin_bytes;
  if (!(revents & POLLOUT)) {
    output.stdin_error = EPIPE;  // the child closed its end before taking everything
    child.stdin_fd.close();
    return;
  }
  const ssize_t n = write_without_sigpipe(child.stdin_fd.get(), bytes.data() + output.stdin_written,
                                          std::min<std::size_t>(bytes.size() - output.stdin_written, 65536));
  if (n > 0) output.stdin_written += static_cast<std::size_t>(n);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    output.stdin_error = errno;
    child.stdin_fd.close();
  } else if (output.stdin_written == bytes.size()) {
    child.stdin_fd.close();
  }
}

enum class Exchange { Done, LimitReached };

// Feeds standard input and reads both outputs (up to their caps) until the child closed them
// and ended, or the deadline came.
std::expected<Exchange, std::error_code> exchange_streams(StartedChild& child, const ChildRequest& request,
                                                              WaitClock::time_point deadline, ChildOutput& output) {
  while (child.busy()) {
    pollfd fds[4];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, in_index = -1, exit_index = -1;
    if (child.stdout_fd) out_index = static_cast<int>(count), fds[count++] = {child.stdout_fd.get(), POLLIN, 0};
    if (child.stderr_fd) err_index = static_cast<int>(count), fds[count++] = {child.stderr_fd.get(), POLLIN, 0};
    if (child.stdin_fd) in_index = static_cast<int>(count), fds[count++] = {child.stdin_fd.get(), POLLOUT, 0};
    if (child.exit_watch && !child.exited) {
      exit_index = static_cast<int>(count), fds[count++] = {child.exit_watch.get(), POLLIN, 0};
    }

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now());
    const int timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    if (::poll(fds, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (out_index >= 0 && fds[out_index].revents) {
      drain(child.stdout_fd, output.stdout_bytes, request.stdout_cap, output.stdout_cut);
    }
    if (err_index >= 0 && fds[err_index].revents) {
      drain(child.stderr_fd, output.stderr_bytes, kChildOutputCap, output.stderr_cut);
    }
    if (in_index >= 0 && fds[in_index].revents) feed_stdin(child, request, fds[in_index].revents, output);
    if (exit_index >= 0 && fds[exit_index].revents) child.exited = true;
    if (WaitClock::now() >= deadline) return Exchange::LimitReached;
  }
  return Exchange::Done;
}

std::expected<int, std::error_code> wait_status_of(pid_t pid) {
  int wait_status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wait_status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(os_error(errno));
  return wait_status;
}

}  // namespace

std::expected<ChildOutput, std::error_code> run_child(const ChildRequest& request) {
  const auto deadline = WaitClock::now() + request.time_limit;
  auto launch = prepare_launch(request);
  if (!launch) return std::unexpected(launch.error());
  auto child = start_child(request, *launch);
  if (!child) return std::unexpected(child.error());

  ChildOutput output;
  const auto exchanged = exchange_streams(*child, request, deadline, output);
  if (!exchanged) {
    ::kill(-child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    return std::unexpected(exchanged.error());
  }
  if (*exchanged == Exchange::LimitReached) {
    // The whole group: a wrapper script's own children must not outlive the limit.
    ::kill(-child->pid, SIGKILL);
    output.timed_out = !child->exited;
  }
  const auto wait_status = wait_status_of(child->pid);
  if (!wait_status) return std::unexpected(wait_status.error());
  output.status = ExitStatus::from_wait_status(*wait_status);
  return output;
}

}  // namespace velk::daemon::foundation
