#pragma once
// Starting a program as a child the way posix_spawn does (a clone that shares the daemon's memory
// until the exec, so nothing of the daemon is copied), with what posix_spawn cannot set: the
// limits the daemon was started with.

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace velk::daemon::foundation {

struct ChildLaunch {
  static constexpr int kInherited = -1;   // the daemon's own stream
  static constexpr int kNullDevice = -2;  // /dev/null

  const char* executable = nullptr;  // a path: nothing is searched
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The child's standard streams, put in place in this order: a descriptor of the daemon's (left
  // open in the daemon), or one of the above.
  int stdin_fd = kInherited;
  int stdout_fd = kInherited;
  int stderr_fd = kInherited;
  const char* working_dir = nullptr;  // none: the daemon's
};

// Starts the program in a process group of its own, every signal at its default and none
// blocked, with the soft open-file limit the daemon was started with (starting_limits.h). The
// child's pid once it has executed the program, or why it could not (the child reaped then).
std::expected<pid_t, std::error_code> launch_child(const ChildLaunch& launch);

}  // namespace velk::daemon::foundation
