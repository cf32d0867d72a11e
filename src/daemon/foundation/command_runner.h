#pragma once
// The daemon's plain ways of running a program: inherited environment and working directory,
// standard input from /dev/null, output decoded as UTF-8 (invalid bytes replaced) and trimmed,
// and a time limit. The result is a success text or a `Message` with the failure text.

#include <chrono>
#include <string>
#include <vector>

#include "daemon/foundation/child_process.h"
#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::foundation {

using CommandText = Result<std::string>;

// A systemd query answers at once; this bounds one that hangs, since the tick waits for it.
inline constexpr std::chrono::seconds kSystemctlQueryTimeLimit{60};

// Success (exit code 0): stdout, else stderr, else "ok".
// Failure: "unable to run {program}: {os error}", or on a non-zero exit the stderr, else
// "{program} exited with status {status}" ("exit status: 3", "signal: 9 (SIGKILL)"); a child
// still running at the limit is killed with its process group: "{program} timed out after {n} seconds".
CommandText run_command_blocking(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::seconds time_limit = kDefaultChildTimeLimit);

// run_command_blocking for the systemctl program (a restart may wait for a slow unit to stop).
CommandText run_systemctl_blocking(const std::string& systemctl, const std::vector<std::string>& args);

// A query whose printed answer matters more than its exit code ("is-active" prints "inactive"
// and exits 3). Always a success once the child ran: stdout, else stderr, else "exit-{code}"
// (0 when a signal ended it). Failure only as "unable to run {program}: {os error}", or the
// time-out text after kSystemctlQueryTimeLimit. It blocks; the tick loop runs it on its own thread.
CommandText run_systemctl(const std::string& systemctl, const std::vector<std::string>& args);

}  // namespace velk::daemon::foundation
