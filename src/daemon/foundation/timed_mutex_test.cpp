#include "daemon/foundation/timed_mutex.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velk::daemon::foundation {

struct TimedMutexTestAccess {
  static void wake_waiters(TimedMutex& mutex) {
    std::lock_guard guard(mutex.state_);
    mutex.released_.notify_all();
  }
};

namespace {

using namespace std::chrono_literals;

// The scheduler's state of one of this process's threads: 'S' while it sleeps in a wait.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto after_name = line.rfind(')');
  if (after_name == std::string::npos || after_name + 2 >= line.size()) return '?';
  return line[after_name + 2];
}

void wait_until_asleep(const std::atomic<pid_t>& tid) {
  while (tid.load() == 0) std::this_thread::yield();
  while (thread_state(tid.load()) != 'S') std::this_thread::yield();
}

TEST(TimedMutex, ATimedWaitOnAHeldMutexGivesUpAndTakesNothing) {
  TimedMutex mutex;
  mutex.lock();
  bool for_had = true, until_had = true, try_had = true, unique_had = true;
  std::thread other([&] {
    for_had = mutex.try_lock_for(20ms);
    until_had = mutex.try_lock_until(std::chrono::system_clock::now() + 20ms);
    try_had = mutex.try_lock();
    unique_had = std::unique_lock(mutex, 20ms).owns_lock();
  });
  other.join();
  EXPECT_FALSE(for_had);
  EXPECT_FALSE(until_had);
  EXPECT_FALSE(try_had);
  EXPECT_FALSE(unique_had);

  // The holder still holds it, and it is free once let go.
  mutex.unlock();
  std::thread after([&] { try_had = mutex.try_lock_for(20ms); });
  after.join();
  EXPECT_TRUE(try_had);
  mutex.unlock();
}

struct Waiter {
  const char* name;
  std::function<bool(TimedMutex&)> take;
};

class TimedMutexWaiter : public ::testing::TestWithParam<Waiter> {};

TEST_P(TimedMutexWaiter, IsWokenByTheUnlockAndTakesTheMutex) {
  TimedMutex mutex;
  mutex.lock();
  std::atomic<pid_t> tid{0};
  bool had = false;
  std::thread waiter([&] {
    tid = gettid();
    had = GetParam().take(mutex);
  });
  // Let go only once the waiter sleeps in its wait: without a wake from the unlock it would sleep
  // for hours, past the test's time limit.
  wait_until_asleep(tid);
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(had);
  EXPECT_FALSE(mutex.try_lock()) << "the waiter holds it";
  mutex.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TimedMutexWaiter,
    ::testing::Values(Waiter{"lock",
                             [](TimedMutex& m) {
                               m.lock();
                               return true;
                             }},
                      Waiter{"try_lock_for", [](TimedMutex& m) { return m.try_lock_for(24h); }},
                      Waiter{"try_lock_until",
                             [](TimedMutex& m) { return m.try_lock_until(std::chrono::steady_clock::now() + 24h); }},
                      Waiter{"unique_lock_for", [](TimedMutex& m) { return std::unique_lock(m, 24h).release() != nullptr; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A condition variable may wake a waiter with nothing released (and a release may be taken by
// another before the woken waiter looks): each waiter that wakes so sleeps again, and only the
// holder's unlock lets it in.
TEST_P(TimedMutexWaiter, AWakeUpWithoutAReleaseTakesNothing) {
  TimedMutex mutex;
  mutex.lock();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> had{false};
  std::thread waiter([&] {
    tid = gettid();
    had = GetParam().take(mutex);
  });
  for (int wake = 0; wake < 3; ++wake) {
    wait_until_asleep(tid);
    TimedMutexTestAccess::wake_waiters(mutex);
    // Woken, it either sleeps again or takes the mutex.
    while (!had.load() && thread_state(tid.load()) != 'S') std::this_thread::yield();
    ASSERT_FALSE(had.load()) << "taken while held, after wake-up " << wake;
  }
  mutex.unlock();
  waiter.join();
  EXPECT_TRUE(had.load());
  mutex.unlock();
}

TEST(TimedMutex, KeepsEveryTakerOutWhileOneHoldsIt) {
  TimedMutex mutex;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 4, kRounds = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock<TimedMutex> lock;
        if ((i + t) % 3 == 0) {
          lock = std::unique_lock(mutex);
        } else if ((i + t) % 3 == 1) {
          lock = std::unique_lock(mutex, 24h);
        } else {
          lock = std::unique_lock(mutex, std::try_to_lock);
          if (!lock.owns_lock()) lock = std::unique_lock(mutex, 24h);
        }
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace velk::daemon::foundation
