#include "daemon/bridges/browser_shell_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::bridges {

using foundation::DaemonError;
using foundation::Status;

namespace {

std::atomic<int> size_line_failure{0};

int clamp_size(std::optional<std::int32_t> value, int fallback) {
  return value ? std::clamp<std::int32_t>(*value, 20, 240) : fallback;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ActiveBrowserShellSession::ActiveBrowserShellSession(foundation::SessionChild& child,
                                                     std::chrono::steady_clock::time_point started)
    : pid_(child.pid),
      lifeline_(std::move(child.lifeline)),
      input_(std::move(child.stdin_fd)),
      exit_status_(std::move(child.exit_status)),
      output_(std::make_shared<ShellOutputQueue>()),
      started_(started) {}

ActiveBrowserShellSession::~ActiveBrowserShellSession() {
  end_tree();
  reap(pid_);
  input_.close();
  output_->close_receiver();
}

void ActiveBrowserShellSession::end_tree() {
  if (lifeline_) foundation::end_session_child(pid_, lifeline_);
}

Status ActiveBrowserShellSession::start_reader(foundation::FileDescriptor pipe, std::string stream,
                                               const BlockingTaskStarter& start_blocking) {
  // std::function needs a copyable callable: the pipe travels in a shared owner.
  auto owned = std::make_shared<foundation::FileDescriptor>(std::move(pipe));
  output_->add_reader();
  try {
    start_blocking([owned, queue = output_, stream = std::move(stream)] {
      read_browser_shell_output(std::move(*owned), queue, stream);
    });
  } catch (const std::exception& error) {
    output_->reader_done();
    return foundation::fail_message(fmt::format("failed to start browser shell output reader: {}", error.what()));
  }
  return {};
}

std::string normalize_browser_shell_path(std::string_view shell) {
  const std::string_view trimmed = foundation::trim_whitespace(shell);
  return trimmed.empty() ? std::string("/bin/bash") : std::string(trimmed);
}

foundation::Result<foundation::SessionChild> spawn_browser_shell_process(const std::string& shell) {
  auto via_script = foundation::spawn_session_child(
      {.program = "script", .args = {"-q", "-f", "-c", shell, "/dev/null"}, .stderr_pipe = false});
  if (via_script) return std::move(*via_script);
  auto direct = foundation::spawn_session_child({.program = shell, .args = {"-i"}, .stderr_pipe = true});
  if (direct) return std::move(*direct);
  return foundation::fail_message(fmt::format("failed to start browser shell via script ({}) or direct shell ({})",
                                              DaemonError::io(via_script.error()).detail(),
                                              DaemonError::io(direct.error()).detail()));
}

Status start_browser_shell_session(BrowserShellSessions& sessions, const std::string& session_id,
                                   std::string_view shell, std::optional<std::int32_t> columns,
                                   std::optional<std::int32_t> rows, const BlockingTaskStarter& start_blocking) {
  terminate_browser_shell_session(sessions, session_id);
  auto child = VELK_TRY(spawn_browser_shell_process(normalize_browser_shell_path(shell)));
  // From here the session owns the shell: any failure below kills its tree and reaps its keeper.
  std::unique_ptr<ActiveBrowserShellSession> session;
  try {
    session = std::make_unique<ActiveBrowserShellSession>(child, foundation::current_clock().steady_now());
  } catch (const std::exception& error) {
    foundation::end_session_child(child.pid, child.lifeline);
    reap(child.pid);
    return foundation::fail_message(fmt::format("failed to set up browser shell session: {}", error.what()));
  }
  if (session->input_fd() < 0) return foundation::fail_message("browser shell process did not expose stdin");
  if (!child.stdout_fd) return foundation::fail_message("browser shell process did not expose stdout");
  // Writes wait with a time limit (poll), never in a blocking write.
  ::fcntl(session->input_fd(), F_SETFL, ::fcntl(session->input_fd(), F_GETFL) | O_NONBLOCK);
  // Output pipes of a page, like a terminal's buffer: a flood waits in the shell, not in the pipes.
  ::fcntl(child.stdout_fd.get(), F_SETPIPE_SZ, 4096);
  if (child.stderr_fd) ::fcntl(child.stderr_fd.get(), F_SETPIPE_SZ, 4096);
  VELK_TRY(session->start_reader(std::move(child.stdout_fd), "stdout", start_blocking));
  if (child.stderr_fd) VELK_TRY(session->start_reader(std::move(child.stderr_fd), "stderr", start_blocking));
  VELK_TRY(apply_browser_shell_resize(session->input_fd(), columns, rows));
  sessions.insert_or_assign(session_id, std::move(session));
  return {};
}

std::string browser_shell_size_line(std::optional<std::int32_t> columns, std::optional<std::int32_t> rows) {
  return fmt::format("stty cols {} rows {}\n", clamp_size(columns, 120), clamp_size(rows, 40));
}

Status apply_browser_shell_resize(int input_fd, std::optional<std::int32_t> columns,
                                  std::optional<std::int32_t> rows) {
  if (const int forced = size_line_failure.load()) return foundation::fail(DaemonError::io(forced));
  return write_browser_shell_input(input_fd, browser_shell_size_line(columns, rows));
}

Status write_browser_shell_input(int input_fd, std::string_view bytes) {
  const auto deadline = foundation::WaitClock::now() + kBrowserShellWriteTimeLimit;
  while (!bytes.empty()) {
    const ssize_t n = foundation::write_without_sigpipe(input_fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return foundation::fail(DaemonError::io(EIO));  // a write that accepts nothing
    if (errno != EAGAIN && errno != EWOULDBLOCK) return foundation::fail(DaemonError::io(errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - foundation::WaitClock::now());
    if (left.count() <= 0) return foundation::fail(DaemonError::io(ETIMEDOUT));
    pollfd fd{input_fd, POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return foundation::fail(DaemonError::io(errno));
    }
  }
  return {};
}

BrowserShellExit check_browser_shell_exit(ActiveBrowserShellSession& session) {
  int options = WEXITED | WNOHANG | WNOWAIT;
  if (foundation::current_clock().steady_now() - session.started() >= kBrowserShellMaxLifetime) {
    session.end_tree();
    options &= ~WNOHANG;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(session.pid()), &info, options);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return {.state = BrowserShellExit::State::Unknown, .error = DaemonError::io(errno).to_string()};
  if (info.si_pid == 0) return {};
  return {.state = BrowserShellExit::State::Ended,
          .status = foundation::session_program_status(session.exit_status(), info)};
}

void terminate_browser_shell_session(BrowserShellSessions& sessions, std::string_view session_id) {
  const auto found = sessions.find(session_id);
  if (found == sessions.end()) return;
  auto session = std::move(found->second);
  sessions.erase(found);
  session.reset();  // kills the shell's tree, reaps its keeper, lets the readers go
}

void shutdown_all_browser_shell_sessions(BrowserShellSessions& sessions) {
  while (!sessions.empty()) terminate_browser_shell_session(sessions, sessions.begin()->first);
}

ScopedSizeLineWriteFailure::ScopedSizeLineWriteFailure(int error_number) { size_line_failure.store(error_number); }
ScopedSizeLineWriteFailure::~ScopedSizeLineWriteFailure() { size_line_failure.store(0); }

}  // namespace velk::daemon::bridges
