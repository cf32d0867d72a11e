#include "daemon/foundation/session_keeper.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/kernel_calls.h"
#include "daemon/foundation/session_keeper_process.h"

extern char** environ;

namespace velk::daemon::foundation {

std::expected<SessionChild, std::error_code> spawn_session_child(const SessionChildRequest& request) {
  std::string path = request.program;
  if (path.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    auto resolved = find_in_search_path(path, search != nullptr ? search : "/bin:/usr/bin");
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
  auto exit_status = make_pipe();
  if (!exit_status) return std::unexpected(exit_status.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  static char* const kNoEnvironment[] = {nullptr};
  const KeeperPlan plan{path.c_str(),
                        argv.data(),
                        environ != nullptr ? environ : kNoEnvironment,
                        {in->read_end.get(), out->write_end.get(), err ? err->write_end.get() : -1,
                         lifeline->read_end.get(), exec_status->write_end.get(), exit_status->write_end.get()}};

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
  exit_status->write_end.close();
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
  ::fcntl(exit_status->read_end.get(), F_SETFL, O_NONBLOCK);
  return SessionChild{pid,
                      std::move(in->write_end),
                      std::move(out->read_end),
                      err ? std::move(err->read_end) : FileDescriptor(),
                      std::move(lifeline->write_end),
                      std::move(exit_status->read_end)};
}

ExitStatus session_program_status(const FileDescriptor& exit_status, const siginfo_t& keeper_info) {
  int wait_status = 0;
  ssize_t got;
  do {
    got = ::read(exit_status.get(), &wait_status, sizeof wait_status);
  } while (got < 0 && errno == EINTR);
  // Written whole or not at all (far below PIPE_BUF), and only by a keeper that saw the program end.
  if (got == sizeof wait_status) return ExitStatus::from_wait_status(wait_status);
  return ExitStatus::from_siginfo(keeper_info);
}

void end_session_child(pid_t keeper, FileDescriptor& lifeline, std::chrono::milliseconds limit) {
  lifeline.close();
  FileDescriptor exit_watch(open_process_handle(keeper));
  if (!exit_watch && errno == ENOSYS && wait_child_end_without_handle(keeper, WaitClock::now() + limit)) return;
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

}  // namespace velk::daemon::foundation
