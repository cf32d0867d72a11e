#pragma once
// Running a program as a child process and capturing both of its output streams. Standard output,
// standard error (and standard input when bytes are given) are served together with poll(), so a
// child that writes more than a pipe buffer to either stream never blocks. Every child leads its
// own process group, runs under a time limit that ends the whole group, and has its captured
// output capped, so no child can hold up or grow the daemon.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velk::daemon::foundation {

// Each output stream is kept up to this many bytes; the rest is read and dropped.
inline constexpr std::size_t kChildOutputCap = std::size_t{1} << 20;
// The time limit of a child whose caller sets none.
inline constexpr std::chrono::seconds kDefaultChildTimeLimit{600};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set after a normal exit
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  static ExitStatus from_wait_status(int wait_status);
  bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;
  // "signal: 9 (SIGKILL)" (+ " (core dumped)"); empty after a normal exit.
  std::string signal_text() const;
};

enum class ChildStdin {
  Null,     // /dev/null
  Inherit,  // the daemon's own standard input (a terminal there is not the child's: it has its own group)
  Bytes,    // a pipe fed with ChildRequest::stdin_bytes, then closed
};

struct ChildRequest {
  std::string program;  // a name without a slash is looked up in PATH (the child's, when changed)
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  bool clear_env = false;  // start from an empty environment instead of the daemon's
  std::optional<std::filesystem::path> working_dir;
  ChildStdin stdin_mode = ChildStdin::Null;
  std::string stdin_bytes;
  // At this long after the start the child's process group is killed with SIGKILL, so programs
  // it started die with it; the run ends with timed_out when the child itself was still running.
  std::chrono::steady_clock::duration time_limit = kDefaultChildTimeLimit;
};

struct ChildOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes, at most kChildOutputCap; see decode_utf8_lossy
  std::string stderr_bytes;
  bool timed_out = false;  // killed at the time limit; the output then is what was read before
  std::size_t stdin_written = 0;  // bytes of stdin_bytes that went into the pipe
  int stdin_error = 0;  // errno of a failed write to standard input; EPIPE when the child closed it first
};

// Starts the child and waits until it has exited and both output streams are closed, or the time
// limit passed. An error means it could not be started or waited for.
std::expected<ChildOutput, std::error_code> run_child(const ChildRequest& request);

}  // namespace velk::daemon::foundation
