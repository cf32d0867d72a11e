#pragma once
// The daemon's plain ways of running a program: inherited environment and working directory,
// standard input from /dev/null, no time limit, output decoded as UTF-8 (invalid bytes replaced)
// and trimmed. The result is a success text or a failure text.

#include <expected>
#include <string>
#include <vector>

namespace velk::daemon::foundation {

using CommandText = std::expected<std::string, std::string>;

// Success (exit code 0): stdout, else stderr, else "ok".
// Failure: "unable to run {program}: {os error}", or on a non-zero exit the stderr, else
// "{program} exited with status {status}" ("exit status: 3", "signal: 9 (SIGKILL)").
CommandText run_command_blocking(const std::string& program, const std::vector<std::string>& args);

// run_command_blocking for the systemctl program.
CommandText run_systemctl_blocking(const std::string& systemctl, const std::vector<std::string>& args);

// A query whose printed answer matters more than its exit code ("is-active" prints "inactive"
// and exits 3). Always a success once the child ran: stdout, else stderr, else "exit-{code}"
// (0 when a signal ended it). Failure only as "unable to run {program}: {os error}".
// It blocks; the tick loop runs it on its own thread.
CommandText run_systemctl(const std::string& systemctl, const std::vector<std::string>& args);

}  // namespace velk::daemon::foundation
