#pragma once
// The process's view of time: wall clock, monotonic clock and sleeping. Everything that reads
// the time or waits goes through current_clock(), so tests can install a ManualClock.

#include <chrono>
#include <mutex>

namespace velk::daemon::foundation {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real clocks of the machine.
Clock& system_clock();

// The clock in force for the whole process (system_clock() unless a test installed another).
Clock& current_clock();

// Installs `clock` process-wide for the guard's lifetime, then restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// A clock that moves only when told to; sleeping advances it at once instead of waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall = {});

  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

  // Sets the wall clock only (the monotonic clock never goes back).
  void set_wall(std::chrono::system_clock::time_point wall);
  void set_unix_seconds(long long seconds);
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds duration);

 private:
  std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace velk::daemon::foundation
