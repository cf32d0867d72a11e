#pragma once
// For the fake programs: SIGINT and SIGTERM are blocked from construction on (before any server
// thread starts, so the threads inherit the mask), and wait() returns once one of them arrives.

#include <pthread.h>
#include <signal.h>

namespace velk::testing {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }

  void wait() {
    int received = 0;
    sigwait(&set_, &received);
  }

 private:
  sigset_t set_{};
};

}  // namespace velk::testing
