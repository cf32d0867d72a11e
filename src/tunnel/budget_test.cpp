#include "tunnel/budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velk::tunnel {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A waiter that gives up hands its turn on: those queued behind it that now fit are granted at
// once, in order, and those that do not stay queued.
TEST(Budget, AWithdrawalGrantsToTheWaitersThatNowFit) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t held, first, second;  // units held, then two waiters in order
    bool second_granted;
  };
  const Case cases[] = {
      {"a small answer behind a large one", 16 * kMiB, 12 * kMiB, 12 * kMiB, 1 * kMiB, true},
      {"two answers that fit only alone", 16 * kMiB, 12 * kMiB, 12 * kMiB, 8 * kMiB, false},
      {"a request's place while the only one is held", 1, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<Budget>(c.capacity);
    ASSERT_FALSE(budget->take_or_wait(c.held, [] {})) << c.name;
    BudgetLease held(budget, c.held);
    bool first_ready = false, second_ready = false;
    const auto first = budget->take_or_wait(c.first, [&] { first_ready = true; });
    const auto second = budget->take_or_wait(c.second, [&] { second_ready = true; });
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_TRUE(budget->withdraw(*first)) << c.name;
    EXPECT_FALSE(first_ready) << c.name;
    EXPECT_EQ(second_ready, c.second_granted) << c.name;
    if (c.second_granted) {
      EXPECT_FALSE(budget->withdraw(*second)) << c.name;  // its units are taken: it holds them
      EXPECT_EQ(budget->held(), c.held + c.second) << c.name;
    } else {
      held = BudgetLease();
      EXPECT_TRUE(second_ready) << c.name;
    }
  }
}

// Taking without waiting: more than the whole budget is taken when nothing is held, else only what
// fits beside what is held; nothing is taken past a waiter, and a refusal takes nothing.
TEST(Budget, TakingNowTakesOnlyWhatFitsAndNeverPassesAWaiter) {
  auto budget = std::make_shared<Budget>(64 * kMiB);
  {
    auto alone = budget->take_now(100 * kMiB);
    ASSERT_TRUE(alone);
    EXPECT_FALSE(budget->take_now(1));
  }
  EXPECT_EQ(budget->held(), 0u);
  auto first = budget->take_now(40 * kMiB);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->take_now(40 * kMiB));
  EXPECT_EQ(budget->held(), 40 * kMiB);
  auto beside = budget->take_now(24 * kMiB);
  ASSERT_TRUE(beside);
  bool ready = false;
  ASSERT_TRUE(budget->take_or_wait(1, [&] { ready = true; }));
  *beside = BudgetLease();
  EXPECT_TRUE(ready);
  EXPECT_EQ(budget->held(), 40 * kMiB + 1);
  EXPECT_FALSE(budget->take_now(24 * kMiB)) << "the unit granted to the waiter is held";
}

}  // namespace
}  // namespace velk::tunnel
