#pragma once
// A program that may start anything, kept below a keeper process (a browser shell). The keeper is
// the daemon's child and a child subreaper: the program runs as its child, in a session of its
// own, and whatever it starts, however detached (`setsid`, `nohup`, double forks), stays below
// the keeper, since orphans go to the nearest subreaper. When the program ends, or the lifeline
// closes (end_session_child, or the daemon's own end), the keeper kills every process below it,
// reaps them all, passes the program's raw wait status back, and exits as the program did (a
// death by signal without a core dump of its own).

#include <chrono>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "daemon/foundation/child_process.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation {

// A long-lived child whose pipes the caller serves itself (a browser shell).
struct SessionChildRequest {
  std::string program;  // a name without a slash is looked up in the daemon's PATH
  std::vector<std::string> args;
  bool stderr_pipe = true;  // else standard error goes to the null device
};

struct SessionChild {
  pid_t pid = -1;            // the keeper: the caller waits for it and must reap it
  FileDescriptor stdin_fd;   // blocking, close-on-exec
  FileDescriptor stdout_fd;  // blocking, close-on-exec
  FileDescriptor stderr_fd;  // empty unless stderr_pipe
  FileDescriptor lifeline;   // the keeper ends everything below it once this closes
  // Non-blocking; once the keeper has ended it holds the program's raw wait status (an int), or
  // nothing when the keeper was killed before it could tell.
  FileDescriptor exit_status;
};

// How long end_session_child waits for the keeper's kills before it kills the keeper's group.
inline constexpr std::chrono::seconds kSessionEndLimit{5};

// Starts the program below a keeper, with run_child's signal setup, inheriting the daemon's
// environment and working directory. A program that cannot be found or executed is an error
// (its errno), and then nothing is left running.
std::expected<SessionChild, std::error_code> spawn_session_child(const SessionChildRequest& request);

// How the program ended, once its keeper has (`keeper_info` from waitid on the keeper): the status
// the keeper passed on, with its core dump; else the keeper's own ending.
ExitStatus session_program_status(const FileDescriptor& exit_status, const siginfo_t& keeper_info);

// Closes the lifeline and waits (up to `limit`) until the keeper has killed everything below it
// and exited; past the limit the keeper's own group is killed. Does not reap the keeper.
void end_session_child(pid_t keeper, FileDescriptor& lifeline, std::chrono::milliseconds limit = kSessionEndLimit);

}  // namespace velk::daemon::foundation
