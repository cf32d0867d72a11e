#pragma once
// The device side of a browser shell: the shell under `script` (a pseudo-terminal) or, without
// it, run directly with "-i"; its output readers; the writes of keystrokes and terminal sizes;
// the check for its end; and its killing. Each shell runs below a keeper process of its own (see
// spawn_session_child) that holds every process the shell starts, however detached, and kills
// them all when the shell ends or the session is closed, so nothing the shell started outlives it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/bridges/browser_shell_output.h"
#include "daemon/foundation/child_process.h"
#include "daemon/foundation/session_keeper.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::bridges {

// Starts `work` as a blocking task and returns at once; may throw when no task can be started.
using BlockingTaskStarter = std::function<void(std::function<void()> work)>;

// A shell that runs this long is killed, and reported like any shell that ended by a signal.
inline constexpr std::chrono::hours kBrowserShellMaxLifetime{24};
// A write to a shell that takes none of its input for this long fails, so that a shell that
// stopped reading cannot hold the bridge.
inline constexpr std::chrono::seconds kBrowserShellWriteTimeLimit{10};

// One running shell. Destroying it kills everything below the shell's keeper, reaps the keeper,
// closes the shell's input and lets its readers go (chunks still queued are dropped).
class ActiveBrowserShellSession {
 public:
  // Takes the keeper, its lifeline, the shell's input and the keeper's exit status pipe of `child`.
  ActiveBrowserShellSession(foundation::SessionChild& child, std::chrono::steady_clock::time_point started);
  ~ActiveBrowserShellSession();
  ActiveBrowserShellSession(const ActiveBrowserShellSession&) = delete;
  ActiveBrowserShellSession& operator=(const ActiveBrowserShellSession&) = delete;

  // The keeper, which ends as the shell did once everything below it is gone.
  pid_t pid() const { return pid_; }
  int input_fd() const { return input_.get(); }
  const foundation::FileDescriptor& exit_status() const { return exit_status_; }
  ShellOutputQueue& output() { return *output_; }
  std::chrono::steady_clock::time_point started() const { return started_; }
  // Kills the shell and everything it started, and waits for the keeper's end (not reaped).
  void end_tree();
  // Starts a detached reader task on one of the shell's output pipes.
  foundation::Status start_reader(foundation::FileDescriptor pipe, std::string stream,
                                  const BlockingTaskStarter& start_blocking);

 private:
  pid_t pid_;
  foundation::FileDescriptor lifeline_;
  foundation::FileDescriptor input_;
  foundation::FileDescriptor exit_status_;
  std::shared_ptr<ShellOutputQueue> output_;
  std::chrono::steady_clock::time_point started_;
};

// The bridge's session table: session id -> session, in ascending byte order of the ids.
using BrowserShellSessions = std::map<std::string, std::unique_ptr<ActiveBrowserShellSession>, std::less<>>;

// The shell text trimmed, or "/bin/bash" when nothing is left.
std::string normalize_browser_shell_path(std::string_view shell);

// "script" -q -f -c SHELL /dev/null (standard error to the null device), else SHELL -i with three
// pipes; else "failed to start browser shell via script ({}) or direct shell ({})".
foundation::Result<foundation::SessionChild> spawn_browser_shell_process(const std::string& shell);

// Replaces any session of this id with a newly started shell whose terminal has the given size.
// A start that fails leaves no process behind.
foundation::Status start_browser_shell_session(BrowserShellSessions& sessions, const std::string& session_id,
                                               std::string_view shell, std::optional<std::int32_t> columns,
                                               std::optional<std::int32_t> rows,
                                               const BlockingTaskStarter& start_blocking);

// The terminal size as applied: each given value clamped to 20..240, else 120 columns, 40 rows.
std::string browser_shell_size_line(std::optional<std::int32_t> columns, std::optional<std::int32_t> rows);

// Writes "stty cols {} rows {}\n" whole to the shell's input; a failed write is an Io error.
foundation::Status apply_browser_shell_resize(int input_fd, std::optional<std::int32_t> columns,
                                              std::optional<std::int32_t> rows);

// Writes the bytes whole to the shell's input; a failed write is an Io error.
foundation::Status write_browser_shell_input(int input_fd, std::string_view bytes);

// Whether the shell has ended, asked without waiting and without reaping it.
struct BrowserShellExit {
  enum class State { Running, Ended, Unknown } state = State::Running;
  foundation::ExitStatus status;  // Ended
  std::string error;              // Unknown: the query's error text
};
// A shell past kBrowserShellMaxLifetime is killed here and reported as ended.
BrowserShellExit check_browser_shell_exit(ActiveBrowserShellSession& session);

// Removes the session and kills it (its process group), then reaps it; nothing when the id is unknown.
void terminate_browser_shell_session(BrowserShellSessions& sessions, std::string_view session_id);
void shutdown_all_browser_shell_sessions(BrowserShellSessions& sessions);

// Test seam: while one lives, every write of a size line fails with this errno.
class ScopedSizeLineWriteFailure {
 public:
  explicit ScopedSizeLineWriteFailure(int error_number);
  ~ScopedSizeLineWriteFailure();
  ScopedSizeLineWriteFailure(const ScopedSizeLineWriteFailure&) = delete;
  ScopedSizeLineWriteFailure& operator=(const ScopedSizeLineWriteFailure&) = delete;
};

}  // namespace velk::daemon::bridges
