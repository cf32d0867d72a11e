#include "daemon/foundation/unit_holds.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/thread_waits.h"

namespace velk::daemon::foundation {
namespace {

using namespace std::chrono_literals;

// A unit a job holds is its own until the hold ends: the recovery hears who holds it, the first
// time only, and takes the unit once the hold is gone.
TEST(UnitHolds, TheRecoveryLeavesAHeldUnitAndIsToldOncePerHold) {
  for (int hold_number = 1; hold_number <= 2; ++hold_number) {
    {
      const UnitHold hold({"a.service", "b.service"}, "an update of a");
      for (const char* unit : {"a.service", "b.service"}) {
        const auto first = RecoveryTurn::take(unit);
        ASSERT_FALSE(first.has_value()) << unit;
        EXPECT_EQ(first.error().holder, "an update of a");
        EXPECT_TRUE(first.error().first_notice) << unit << " hold " << hold_number;
        const auto again = RecoveryTurn::take(unit);
        ASSERT_FALSE(again.has_value()) << unit;
        EXPECT_FALSE(again.error().first_notice) << unit;
      }
      EXPECT_TRUE(RecoveryTurn::take("c.service").has_value());
    }
    EXPECT_TRUE(RecoveryTurn::take("a.service").has_value());
  }
}

// A job that comes to hold a unit the recovery is restarting waits for that restart to end, and
// holds it from then on.
TEST(UnitHolds, AJobTakesAUnitOnlyOnceTheRecoverysRestartIsDone) {
  std::optional<RecoveryTurn> turn;
  {
    auto taken = RecoveryTurn::take("a.service");
    ASSERT_TRUE(taken.has_value());
    turn.emplace(std::move(*taken));
  }
  std::atomic<pid_t> job_thread{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread job([&] {
    job_thread = static_cast<pid_t>(::gettid());
    const UnitHold hold({"a.service"}, "a factory reset");
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!holding && !(job_thread != 0 && testing::thread_waits_on_a_futex(job_thread)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(holding) << "the job took the unit during the recovery's restart";
  turn.reset();
  while (!holding && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(holding);
  const auto held = RecoveryTurn::take("a.service");
  EXPECT_FALSE(held.has_value());
  release = true;
  job.join();
}

}  // namespace
}  // namespace velk::daemon::foundation
