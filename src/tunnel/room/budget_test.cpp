#include "tunnel/room/budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/room/process_room.h"

namespace velk::tunnel {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A waiter that gives up hands its turn on: the others that now fit are granted at once, and
// those that do not stay queued.
TEST(Budget, AWithdrawalGrantsToTheWaitersThatNowFit) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t held, first, second;  // units held, then two waiters in order
  };
  const Case cases[] = {
      {"two answers that fit only alone", 16 * kMiB, 12 * kMiB, 12 * kMiB, 8 * kMiB},
      {"two answers as large as the budget", 16 * kMiB, 4 * kMiB, 16 * kMiB, 16 * kMiB},
      {"a request's place while the only one is held", 1, 1, 1, 1},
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
    EXPECT_FALSE(second_ready) << c.name;
    held = BudgetLease();
    EXPECT_TRUE(second_ready) << c.name;
    EXPECT_FALSE(budget->withdraw(*second)) << c.name;  // its units are taken: it holds them
  }
}

// A waiter that fits is granted though one before it does not: a small answer is not held behind
// a large one. A wait for the budget to be within its capacity (zero units) keeps its turn: it is
// granted only once nobody waits before it.
TEST(Budget, AWaiterThatFitsPassesOneThatDoesNotButAWaitForTheCapacityKeepsItsTurn) {
  auto budget = std::make_shared<Budget>(16 * kMiB);
  auto held = budget->take_now(12 * kMiB);
  ASSERT_TRUE(held);
  bool large_ready = false, within_ready = false;
  const auto large = budget->take_or_wait(12 * kMiB, [&] { large_ready = true; });
  ASSERT_TRUE(large);
  EXPECT_FALSE(budget->take_or_wait(1 * kMiB, [] {})) << "a small one fits: taken at once";
  BudgetLease small(budget, 1 * kMiB);
  auto beside = budget->take_now(3 * kMiB);
  ASSERT_TRUE(beside) << "taken now beside the waiter, which does not fit";
  EXPECT_FALSE(budget->within_or_wait([&] { within_ready = true; })) << "behind the large one";
  small = BudgetLease();  // within the capacity again, the large one still not fitting
  EXPECT_FALSE(large_ready);
  EXPECT_FALSE(within_ready);
  *held = BudgetLease();
  EXPECT_TRUE(large_ready);
  EXPECT_TRUE(within_ready);
  EXPECT_EQ(budget->held(), 15 * kMiB);
}

// Taking without waiting: more than the whole budget is taken when nothing is held, else only what
// fits beside what is held, and a refusal takes nothing.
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

// Beyond its share's part a budget keeps draws on the pool up to its draw limit at once, so a
// busy tunnel among many keeps several answers in flight; one draw may pass the limit only when it
// holds none, and the next waits until some is given back. A room of 16 MiB for one share: a part
// of 8 MiB, a pool of 8.
TEST(Budget, DrawsOnThePoolStayWithinTheDrawLimit) {
  struct Case {
    const char* name;
    std::size_t draw_limit;
    std::size_t each;           // units of each take past the part
    std::size_t drawn_at_once;  // takes that fit before one waits
  };
  const Case cases[] = {
      {"a limit of three draws", 3 * kMiB, kMiB, 3},
      {"a draw that does not fit the rest of the limit", 3 * kMiB, 2 * kMiB, 1},
      {"one draw past the limit when none is held", kMiB, 2 * kMiB, 1},
      {"no limit: one draw at a time", 0, kMiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = std::make_shared<ProcessRoom>(16 * kMiB);
    auto share = room->join();
    auto budget = std::make_shared<Budget>(64 * kMiB, share, 1, c.draw_limit);
    auto part = budget->take_now(room->part());
    ASSERT_TRUE(part);
    std::vector<BudgetLease> drawn;
    for (std::size_t i = 0; i < c.drawn_at_once; ++i) {
      auto lease = budget->take_now(c.each);
      ASSERT_TRUE(lease) << i;
      drawn.push_back(std::move(*lease));
    }
    EXPECT_EQ(room->drawn_from_pool(), c.drawn_at_once * c.each);
    bool granted = false;
    ASSERT_TRUE(budget->take_or_wait(c.each, [&] { granted = true; }));
    EXPECT_FALSE(granted);
    drawn.pop_back();
    EXPECT_TRUE(granted);
    EXPECT_EQ(room->drawn_from_pool(), c.drawn_at_once * c.each);
  }
}

// The budget's own waiters are company too: while one waits, a taker draws past the draw limit
// only within the first half of the pool, and alone again past it. A room of 16 MiB for one share:
// a part of 8 MiB, a pool of 8, a draw limit of 1 MiB.
TEST(Budget, WhileAnotherWaitsADrawPastTheLimitStaysWithinHalfThePool) {
  auto room = std::make_shared<ProcessRoom>(16 * kMiB);
  auto share = room->join();
  auto budget = std::make_shared<Budget>(64 * kMiB, share, 1, kMiB);
  auto part = budget->take_now(room->part());
  ASSERT_TRUE(part);
  const auto larger_than_the_pool = budget->take_or_wait(9 * kMiB, [] {});
  ASSERT_TRUE(larger_than_the_pool);
  EXPECT_FALSE(budget->take_now(5 * kMiB));
  auto within_half = budget->take_now(4 * kMiB);
  EXPECT_TRUE(within_half);
  within_half.reset();
  ASSERT_TRUE(budget->withdraw(*larger_than_the_pool));
  EXPECT_TRUE(budget->take_now(5 * kMiB));
}

}  // namespace
}  // namespace velk::tunnel
