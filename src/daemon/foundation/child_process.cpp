#include "daemon/foundation/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/foundation/child_launch.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/kernel_calls.h"

extern char** environ;

namespace velk::daemon::foundation {
namespace {

// Where a program is looked for when PATH is not set.
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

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

}  // namespace

std::expected<std::string, std::error_code> find_in_search_path(const std::string& program,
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

namespace {

// The same in the child's PATH.
std::expected<std::string, std::error_code> resolve_in_path(const std::string& program,
                                                            const std::vector<std::string>& env) {
  std::string path_value = kDefaultSearchPath;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_value = entry.substr(5);
  }
  return find_in_search_path(program, path_value);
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

}  // namespace

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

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

// What the child is started with: the program's path and the environment ("NAME=value" texts;
// unused when the daemon's own is handed over as it stands).
struct Launch {
  std::string executable;
  bool inherit_as_is = false;
  std::vector<std::string> env;
};

std::expected<Launch, std::error_code> prepare_launch(const ChildRequest& request) {
  Launch launch;
  // An unchanged environment is handed over as it stands, without a copy per child.
  launch.inherit_as_is = !request.clear_env && request.env_changes.empty();
  if (!launch.inherit_as_is) launch.env = child_environment(request);

  launch.executable = request.program;
  if (request.program.find('/') == std::string::npos) {
    // The child's PATH where the request changes it, else the daemon's.
    const char* daemon_path = std::getenv("PATH");
    auto resolved = changes_path(request)
                        ? resolve_in_path(request.program, launch.env)
                        : find_in_search_path(request.program, daemon_path != nullptr ? daemon_path : kDefaultSearchPath);
    if (!resolved) return std::unexpected(resolved.error());
    launch.executable = *resolved;
  }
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

// The program started with the request's arguments and streams and the launch's environment.
std::expected<pid_t, std::error_code> spawn_program(const ChildRequest& request, const Launch& launch,
                                                    ChildLaunch streams) {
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
  streams.executable = launch.executable.c_str();
  streams.argv = argv.data();
  streams.envp = !launch.inherit_as_is ? envp.data() : environ != nullptr ? environ : kNoEnvironment;
  streams.working_dir = request.working_dir ? request.working_dir->c_str() : nullptr;
  return launch_child(streams);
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

  ChildLaunch streams;
  streams.stdin_fd = request.stdin_mode == ChildStdin::Null ? ChildLaunch::kNullDevice
                     : in                                    ? in->read_end.get()
                                                             : ChildLaunch::kInherited;
  streams.stdout_fd = out->write_end.get();
  streams.stderr_fd = err->write_end.get();
  // The child leads a process group of its own, so the time limit can end everything it started.
  auto pid = spawn_program(request, launch, streams);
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
  // Without one (pidfd_open refused) the child's end is seen when its outputs close and it is
  // reaped, as for a child that outlives them.
  child.exit_watch = FileDescriptor(open_process_handle(child.pid));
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
  auto exchanged = exchange_streams(*child, request, deadline, output);
  if (!exchanged) {
    ::kill(-child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    return std::unexpected(exchanged.error());
  }
  // Without a pidfd, a child that closed its outputs is waited for within the limit all the same.
  if (*exchanged == Exchange::Done && !child->exit_watch) {
    if (wait_child_end_without_handle(child->pid, deadline)) {
      child->exited = true;
    } else {
      *exchanged = Exchange::LimitReached;
    }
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
