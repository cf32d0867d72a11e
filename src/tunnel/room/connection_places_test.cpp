#include "tunnel/room/connection_places.h"

#include <gtest/gtest.h>

#include <vector>

namespace velk::tunnel {
namespace {

// Takes a place of `holder` that fits at once.
void take_at_once(const std::shared_ptr<PlaceHolder>& holder, std::vector<ConnectionPlace>& held) {
  ASSERT_FALSE(holder->take_or_wait([] { FAIL() << "granted later"; }));
  held.emplace_back(holder);
}

// Each client holds at most an even part of the places among the clients that exist, and one
// waiting at its part holds up no other; a client that joins while the places are all held gets
// the next one given back, and asks the clients over their new part to let idle ones go.
TEST(ConnectionPlaces, EachClientHoldsItsPartAndWaitsWithoutHoldingUpTheOthers) {
  auto places = std::make_shared<ConnectionPlaces>(8);
  int a_shed = 0;
  auto a = places->join([&] { ++a_shed; });
  auto b = places->join({});
  std::vector<ConnectionPlace> held_a, held_b;
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(take_at_once(a, held_a));
  bool a_ready = false;
  ASSERT_TRUE(a->take_or_wait([&] { a_ready = true; })) << "past its part, with room in the process";
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(take_at_once(b, held_b));
  EXPECT_EQ(places->held(), 8u);
  held_a.pop_back();
  EXPECT_TRUE(a_ready) << "its own place given back goes to its waiter";
  held_a.emplace_back(a);

  {
    auto c = places->join({});
    EXPECT_EQ(places->share(), 2u);
    EXPECT_TRUE(a->over_share());
    bool c_ready = false;
    const auto ticket = c->take_or_wait([&] { c_ready = true; });
    ASSERT_TRUE(ticket);
    EXPECT_EQ(a_shed, 1) << "asked to let idle connections go";
    held_a.pop_back();
    EXPECT_TRUE(c_ready);
    EXPECT_EQ(c->held(), 1u);
    ConnectionPlace c_place(c);
    bool a_again = false;
    const auto a_ticket = a->take_or_wait([&] { a_again = true; });
    EXPECT_TRUE(a_ticket) << "over its part, it waits";
    held_b.pop_back();
    EXPECT_FALSE(a_again) << "a place given back by another does not bring it over its part";
    EXPECT_TRUE(a->withdraw(*a_ticket));
  }
  EXPECT_EQ(places->share(), 4u);
  EXPECT_EQ(places->held(), 6u);
}

}  // namespace
}  // namespace velk::tunnel
