#include "daemon/foundation/timed_mutex.h"

namespace velk::daemon::foundation {

void TimedMutex::lock() {
  std::unique_lock guard(state_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool TimedMutex::try_lock() {
  std::lock_guard guard(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

void TimedMutex::unlock() {
  // Woken under the guard: a waiter that takes the mutex may end its owner's life right after.
  std::lock_guard guard(state_);
  held_ = false;
  released_.notify_one();
}

}  // namespace velk::daemon::foundation
