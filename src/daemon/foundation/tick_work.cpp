#include "daemon/foundation/tick_work.h"

namespace velk::daemon::foundation {
namespace {

thread_local bool t_tick_work = false;

}  // namespace

TickWorkScope::TickWorkScope() : outer_(t_tick_work) { t_tick_work = true; }
TickWorkScope::~TickWorkScope() { t_tick_work = outer_; }

bool on_tick_work() { return t_tick_work; }

std::unique_lock<TimedMutex> lock_unless_the_tick_would_wait(TimedMutex& mutex) {
  if (on_tick_work()) return std::unique_lock(mutex, kTickLockWait);
  return std::unique_lock(mutex);
}

}  // namespace velk::daemon::foundation
