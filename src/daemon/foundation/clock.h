#pragma once
// The process's view of time: wall clock, monotonic clock and sleeping. Everything that reads
// the time or sleeps goes through current_clock(), so tests can install a ManualClock; the one
// exception is WaitClock below.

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

// The machine's monotonic clock, read directly for the deadlines of waits the kernel, libcurl or
// Asio carry out (poll(), condition variables, Asio timers, a transfer's limit, a short sleep while
// polling for another thread to end) and for nothing else. Those waits pass in real time whatever clock is installed: a ManualClock's deadline would
// never come (a child past its time limit would run on) or come at once. What decides or reports
// by time (schedules, ages, elapsed times in logs) reads current_clock(). Tests and the fakes in
// testing/ wait for real processes and read this clock too.
using WaitClock = std::chrono::steady_clock;

}  // namespace velk::daemon::foundation
