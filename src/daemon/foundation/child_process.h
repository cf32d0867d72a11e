#pragma once
// Running a program as a child process and capturing both of its output streams. Standard output,
// standard error (and standard input when bytes are given) are served together with poll(), so a
// child that writes more than a pipe buffer to either stream never blocks. Every child leads its
// own process group, runs under a time limit that ends the whole group, and has its captured
// output capped, so no child can hold up or grow the daemon. It gets the soft open-file limit the
// daemon was started with (starting_limits.h).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::foundation {

// Each output stream is kept up to this many bytes (unless the request sets another cap for
// standard output); the rest is read and dropped.
inline constexpr std::size_t kChildOutputCap = std::size_t{1} << 20;
// The time limit of a child whose caller sets none.
inline constexpr std::chrono::seconds kDefaultChildTimeLimit{600};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // set after a normal exit
  std::optional<int> signal;  // set when a signal ended it
  bool core_dumped = false;

  static ExitStatus from_wait_status(int wait_status);
  // From the record of waitid(); a child that has not ended gives neither code nor signal.
  static ExitStatus from_siginfo(const siginfo_t& info);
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
  std::size_t stdout_cap = kChildOutputCap;  // standard error always keeps kChildOutputCap
};

struct ChildOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes, at most the request's stdout_cap; see decode_utf8_lossy
  std::string stderr_bytes;  // at most kChildOutputCap
  bool stdout_cut = false;   // standard output went past its cap; stdout_bytes holds its start
  bool stderr_cut = false;
  bool timed_out = false;  // killed at the time limit; the output then is what was read before
  std::size_t stdin_written = 0;  // bytes of stdin_bytes that went into the pipe
  int stdin_error = 0;  // errno of a failed write to standard input; EPIPE when the child closed it first
};

// A pipe, both ends close-on-exec.
struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};
std::expected<Pipe, std::error_code> make_pipe();

// Looks a bare program name up in a PATH value (execvp's rules, without its shell fallback).
std::expected<std::string, std::error_code> find_in_search_path(const std::string& program,
                                                                const std::string& path_value);

// Writes at most `size` bytes once (EINTR retried). A reader that has gone gives -1 with EPIPE
// instead of a SIGPIPE that would end the daemon.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// Starts the child and waits until it has exited and both output streams are closed, or the time
// limit passed. An error means it could not be started or waited for.
std::expected<ChildOutput, std::error_code> run_child(const ChildRequest& request);

}  // namespace velk::daemon::foundation
