#pragma once
// The keeper process of a session child (session_keeper.h): what it runs from the fork on.

namespace velk::daemon::foundation {

// The keeper's descriptors after its set-up: the program's three standard streams, then these.
constexpr int kKeeperLifeline = 3;
constexpr int kKeeperStatus = 4;  // close-on-exec: EOF tells the parent the program was executed
constexpr int kKeeperExit = 5;    // the program's raw wait status, written just before the keeper exits
constexpr int kKeeperFds = 6;

struct KeeperPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[kKeeperFds];  // the program's stdin, stdout, stderr (-1: the null device), lifeline, status, exit
};

// Runs in the child of the fork and never returns: starts the program below itself, waits for it
// or for the lifeline to close, ends everything below it, and exits as the program did.
[[noreturn]] void run_keeper(const KeeperPlan& plan);

}  // namespace velk::daemon::foundation
