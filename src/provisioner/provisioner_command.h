#pragma once
// The provisioner's own command runner: a time limit, both output streams captured and cut,
// and a result record whose failure the caller judges.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"

namespace velk::provisioner {

inline constexpr std::chrono::seconds kCommandTimeLimit{1800};
inline constexpr std::size_t kCommandOutputLimit = 240;

struct CommandSpec {
  std::string display;  // program and arguments joined by single blanks, unquoted
  std::string program;
  std::vector<std::string> args;
  std::string_view label;

  static CommandSpec direct(std::string_view label, const std::filesystem::path& program,
                            std::vector<std::string> args);
};

struct CommandResult {
  std::string status;  // "exit code 1", "signal: 9 (SIGKILL)", "timed out"
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
  bool operator==(const CommandResult&) const = default;
};

// Runs the program with the daemon's environment, working folder and standard input. A stream
// that is not valid UTF-8 reads as empty. A child still running at the limit is killed and gives
// "timed out". `Io` only when it cannot be started or waited for.
daemon::foundation::Result<CommandResult> execute_command(const CommandSpec& spec,
                                                          std::chrono::seconds time_limit = kCommandTimeLimit);

// Trimmed; longer than 240 characters: the first 240 and "...".
std::string truncate_output(std::string_view text);

// "{label} command failed: {command} ({status})" plus ": {stderr}" when stderr is not empty.
std::string command_failed_error(std::string_view label, std::string_view command, const CommandResult& result);

}  // namespace velk::provisioner
