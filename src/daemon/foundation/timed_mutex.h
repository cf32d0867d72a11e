#pragma once
// A mutex that a waiter may give up on after a while, for every lock the daemon takes with a limit.
// It is a plain mutex and a condition rather than std::timed_mutex: that one's timed wait goes
// through pthread_mutex_clocklock, which GCC 12's ThreadSanitizer does not see, so each unlock after
// a timed lock is reported as the unlock of an unlocked mutex and hides real races behind it.
// Not recursive; usable with std::unique_lock and std::lock_guard.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velk::daemon::foundation {

class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
    return try_lock_until(std::chrono::steady_clock::now() + limit);
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(state_);
    if (!released_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

 private:
  friend struct TimedMutexTestAccess;  // wakes the waiters without a release, as a spurious wake-up does
  std::mutex state_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace velk::daemon::foundation
