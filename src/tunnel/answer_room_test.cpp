#include "tunnel/answer_room.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velk::tunnel {
namespace {

// A waiter that gives up hands its turn on: those queued behind it that now fit are granted at
// once, in order, and those that do not stay queued.
TEST(AnswerRoom, AWithdrawalGrantsToTheWaitersThatNowFit) {
  struct Case {
    const char* name;
    bool request;
    std::size_t held, first, second;  // bytes (or 1 place): held, then two waiters in order
    bool second_granted;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  const Case cases[] = {
      {"a small answer behind a large one", false, 12 * kMiB, 12 * kMiB, 1 * kMiB, true},
      {"two answers that fit only alone", false, 12 * kMiB, 12 * kMiB, 8 * kMiB, false},
      {"a request's place while the only one is held", true, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto room = std::make_shared<AnswerRoom>(1, 16 * kMiB);
    ASSERT_FALSE(room->take_or_wait(c.request, c.held, [] {})) << c.name;
    RoomLease held(room, c.request, c.held);
    bool first_ready = false, second_ready = false;
    const auto first = room->take_or_wait(c.request, c.first, [&] { first_ready = true; });
    const auto second = room->take_or_wait(c.request, c.second, [&] { second_ready = true; });
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_TRUE(room->withdraw(*first)) << c.name;
    EXPECT_FALSE(first_ready) << c.name;
    EXPECT_EQ(second_ready, c.second_granted) << c.name;
    if (c.second_granted) {
      EXPECT_FALSE(room->withdraw(*second)) << c.name;  // its room is taken: it holds it
      EXPECT_EQ(room->bytes_held(), c.held + c.second) << c.name;
    } else {
      held = RoomLease();
      EXPECT_TRUE(second_ready) << c.name;
    }
  }
}

}  // namespace
}  // namespace velk::tunnel
