#include "daemon/foundation/clock.h"

#include <atomic>
#include <thread>

namespace velk::daemon::foundation {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

SystemClock the_system_clock;
std::atomic<Clock*> installed_clock{&the_system_clock};

}  // namespace

Clock& system_clock() { return the_system_clock; }

Clock& current_clock() { return *installed_clock.load(); }

ScopedClock::ScopedClock(Clock& clock) : previous_(installed_clock.exchange(&clock)) {}

ScopedClock::~ScopedClock() { installed_clock.store(previous_); }

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

std::chrono::system_clock::time_point ManualClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) { advance(duration); }

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void ManualClock::set_unix_seconds(long long seconds) {
  set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{seconds}});
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
}

}  // namespace velk::daemon::foundation
