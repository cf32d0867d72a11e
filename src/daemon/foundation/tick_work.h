#pragma once
// The work the tick waits for (the cloud sync, run on a thread of the blocking pool) is marked
// for its thread. A lock that another task may hold across a peer or a walk (the device's first
// credential, the managed MCP manifest) is taken there with a short limit: when it is not had by
// then, the work is left to a later tick rather than held up behind that task.

#include <chrono>
#include <mutex>

#include "daemon/foundation/timed_mutex.h"

namespace velk::daemon::foundation {

inline constexpr std::chrono::milliseconds kTickLockWait{250};

// Marks this thread's work as the tick's until destroyed.
class TickWorkScope {
 public:
  TickWorkScope();
  ~TickWorkScope();
  TickWorkScope(const TickWorkScope&) = delete;
  TickWorkScope& operator=(const TickWorkScope&) = delete;

 private:
  bool outer_;
};

bool on_tick_work();

// The mutex locked: on the tick's work within kTickLockWait (owns_lock() false when it was not
// had by then), elsewhere however long its holder takes.
std::unique_lock<TimedMutex> lock_unless_the_tick_would_wait(TimedMutex& mutex);

}  // namespace velk::daemon::foundation
