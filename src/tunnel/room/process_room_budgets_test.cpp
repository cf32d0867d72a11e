// The room's books, taken from directly as tunnels' clients take from it: each tunnel's draws on
// the pool stay within its limits and its broker's pace, and however tunnels join, leave, take and
// give back, the room holds no more than its capacity and its books end empty.
#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/room/process_room.h"

namespace velk::tunnel {
namespace {

constexpr std::size_t kRoomMiB = 1024 * 1024;

// What one request forwarded with an answer of 1 MiB holds of its tunnel's rooms, as the client
// takes it: the request held whole, its buffers, the answer and the answer's head owed to the
// broker. Empty when the room refuses any of them now.
std::optional<std::vector<BudgetLease>> forward_one(const TunnelRooms& rooms) {
  std::vector<BudgetLease> held;
  auto request = rooms.requests->take_now(kHeldRequestCost);
  if (!request) return std::nullopt;
  held.push_back(std::move(*request));
  auto buffers = rooms.buffers->take_now(kForwardedRequestCost);
  if (!buffers) return std::nullopt;
  held.push_back(std::move(*buffers));
  auto answer = rooms.answers->take_now(kRoomMiB);
  if (!answer) return std::nullopt;
  held.push_back(std::move(*answer));
  held.push_back(rooms.requests->take_anyway(kOwedFrameCost));
  return held;
}

// `count` tunnels' rooms in `room`, joined as their clients join them.
std::vector<TunnelRooms> join_tunnels(const std::shared_ptr<ProcessRoom>& room, std::size_t count) {
  ForwardingLimits limits;
  limits.process_room = room;
  std::vector<TunnelRooms> tunnels;
  for (std::size_t i = 0; i < count; ++i) tunnels.push_back(join_tunnel_rooms(limits));
  return tunnels;
}

// One busy tunnel among 124 idle ones has a part of 1 MiB, which its first answer fills: its
// further requests, their buffers and their answers all draw on the pool, and none may wait on
// another's draw while the pool is free.
TEST(ProcessRoomDraws, ABusyTunnelAmongManyIdleKeepsEightRequestsForwardedAtOnceWhileItsAnswersFillItsPart) {
  auto room = std::make_shared<ProcessRoom>(kProcessRoomBytes);
  const auto tunnels = join_tunnels(room, 125);
  const TunnelRooms& busy = tunnels.back();
  ASSERT_LE(room->part(), 1100 * 1024);
  std::vector<std::vector<BudgetLease>> forwarded;
  for (int i = 0; i < 8; ++i) {
    auto held = forward_one(busy);
    ASSERT_TRUE(held) << "request " << i;
    forwarded.push_back(std::move(*held));
  }
  EXPECT_GT(room->drawn_from_pool(), 6 * kRoomMiB);
}

// Once other tunnels have drawn half the pool (a burst, or brokers about to stall), a busy one
// draws only its floors beyond its part, leaving the rest of the pool to those that come after it.
TEST(ProcessRoomDraws, PastHalfThePoolDrawnABusyTunnelDrawsOnlyItsFloors) {
  auto room = std::make_shared<ProcessRoom>(kProcessRoomBytes);
  const auto tunnels = join_tunnels(room, 125);
  const TunnelRooms& filling = tunnels[123];
  const TunnelRooms& busy = tunnels[124];
  const BudgetLease drawn = filling.answers->take_anyway(room->pool() / 2 + room->part() + kRoomMiB);
  ASSERT_GT(room->drawn_from_pool(), room->pool() / 2);
  std::vector<std::vector<BudgetLease>> forwarded;
  while (auto held = forward_one(busy)) forwarded.push_back(std::move(*held));
  // Its part and the answers' floor of 3 MiB; its requests draw one at a time.
  EXPECT_GE(forwarded.size(), 1u);
  EXPECT_LT(forwarded.size(), 8u);
}

// 32 busy tunnels forwarding one request each in turn: together they stay within the pool, each
// stopped by its own draw limits rather than by a pool the first ones emptied, so each keeps about
// as many in flight as the others.
TEST(ProcessRoomDraws, ManyBusyTunnelsTogetherStayWithinThePoolEachKeepingSeveralInFlight) {
  auto room = std::make_shared<ProcessRoom>(kProcessRoomBytes);
  const auto tunnels = join_tunnels(room, 32);
  std::vector<std::vector<std::vector<BudgetLease>>> forwarded(tunnels.size());
  std::vector<bool> stopped(tunnels.size());
  for (int round = 0; round < 16; ++round) {
    for (std::size_t t = 0; t < tunnels.size(); ++t) {
      if (stopped[t]) continue;
      auto held = forward_one(tunnels[t]);
      if (held) {
        forwarded[t].push_back(std::move(*held));
      } else {
        stopped[t] = true;
      }
    }
  }
  EXPECT_LT(room->drawn_from_pool(), room->pool());
  const auto [fewest, most] = std::ranges::minmax_element(forwarded, {}, [](const auto& f) { return f.size(); });
  EXPECT_GE(fewest->size(), 5u);
  EXPECT_LE(most->size(), fewest->size() + 1);
  for (std::size_t t = 0; t < tunnels.size(); ++t) EXPECT_TRUE(stopped[t]) << t;
}

// A share whose broker is behind holds drawn on the pool at most what its broker took of late, and
// never less than the floor, as its answers draw; caught up, they draw as their limits let them,
// and what does not wait on the broker (requests, buffers) draws so too. A room of 16 MiB for one
// share: a part of 8 MiB, a pool of 8, and a budget whose draw limit is the whole pool.
TEST(ProcessRoomPace, ABehindBrokersShareHoldsOnThePoolOnlyWhatItsBrokerTookOfLate) {
  struct Case {
    const char* name;
    std::optional<std::size_t> taken;  // none: caught up
    std::size_t draws;                 // of 1 MiB each, before one is refused
  };
  const Case cases[] = {
      {"caught up", std::nullopt, 8},
      {"behind, its broker took 3 MiB of late", 3 * kRoomMiB, 3},
      {"behind, its broker took 100 KiB: the floor", 100 * 1024, kPaceFloor / kRoomMiB},
      {"behind, its broker took nothing: the floor", 0, kPaceFloor / kRoomMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = std::make_shared<ProcessRoom>(16 * kRoomMiB);
    auto share = room->join();
    auto budget = std::make_shared<Budget>(64 * kRoomMiB, share, 1, 8 * kRoomMiB);
    budget->follow_broker_pace();
    share->set_wake([weak = std::weak_ptr<Budget>(budget)] {
      if (const auto b = weak.lock()) b->regrant();
    });
    share->set_broker_pace(c.taken);
    auto part = budget->take_now(room->part());
    ASSERT_TRUE(part);
    std::vector<BudgetLease> drawn;
    while (auto lease = budget->take_now(kRoomMiB)) drawn.push_back(std::move(*lease));
    EXPECT_EQ(drawn.size(), c.draws);
    auto unpaced = std::make_shared<Budget>(64 * kRoomMiB, share, 1, 8 * kRoomMiB);
    auto other = unpaced->take_now(8 * kRoomMiB - c.draws * kRoomMiB);
    EXPECT_TRUE(other);
    other.reset();
    if (!c.taken) continue;
    // Refused for its broker's pace, it waits on its broker, not on the pool: it asks no other
    // tunnel for room, and is granted once its broker takes more, or all.
    bool granted = false;
    ASSERT_TRUE(budget->take_or_wait(kRoomMiB, [&] { granted = true; }));
    EXPECT_FALSE(room->pool_waited_for());
    share->set_broker_pace(*c.taken);
    EXPECT_FALSE(granted);
    share->set_broker_pace(std::max(*c.taken, kPaceFloor) + kRoomMiB);
    EXPECT_TRUE(granted);
  }
}

// A taker among others of its tunnel (a flood, a burst) draws past its draw limit only while the
// pool stays half drawn at most, and waiting so asks no stalled tunnel for its pool room; a taker
// alone draws past it as far as the pool goes, and a wait within the limit asks for that room. A
// room of 16 MiB for two: parts of 4 MiB, a pool of 8, a draw limit of 1 MiB.
TEST(ProcessRoomDraws, ADrawPastTheLimitAmongOthersStaysWithinHalfThePool) {
  struct Case {
    const char* name;
    bool among_others;
    std::size_t units;  // past the part
    bool granted;
  };
  const Case cases[] = {
      {"alone, past half the pool", false, 5 * kRoomMiB, true},
      {"among others, within half the pool", true, 2 * kRoomMiB, true},
      {"among others, past half the pool", true, 3 * kRoomMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = std::make_shared<ProcessRoom>(16 * kRoomMiB);
    auto share = room->join();
    auto holder = room->join();
    auto budget = std::make_shared<Budget>(64 * kRoomMiB, share, 1, kRoomMiB);
    auto holders = std::make_shared<Budget>(64 * kRoomMiB, holder, 1, kRoomMiB);
    share->set_wake([weak = std::weak_ptr<Budget>(budget)] {
      if (const auto b = weak.lock()) b->regrant();
    });
    auto part = budget->take_now(room->part());
    ASSERT_TRUE(part);
    // The other tunnel holds 2 MiB of the pool and has stalled.
    auto held = holders->take_now(room->part() + 2 * kRoomMiB);
    ASSERT_TRUE(held);
    holder->set_sends_stalled(true);
    bool asked = false;
    ASSERT_FALSE(holder->pool_wanted_from([&] { asked = true; }));
    bool granted = false;
    const auto ticket = budget->take_or_wait(c.units, [&] { granted = true; }, c.among_others);
    EXPECT_EQ(!ticket, c.granted);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(holder->pool_wanted_from([] {}));
    if (!ticket) continue;
    // Once half the pool is free again it is granted.
    held.reset();
    EXPECT_TRUE(granted);
  }
  // A wait for room within the limit asks the stalled tunnel for its pool room.
  auto room = std::make_shared<ProcessRoom>(16 * kRoomMiB);
  auto share = room->join();
  auto holder = room->join();
  auto budget = std::make_shared<Budget>(64 * kRoomMiB, share, 1, 8 * kRoomMiB);
  auto holders = std::make_shared<Budget>(64 * kRoomMiB, holder, 1, 8 * kRoomMiB);
  auto part = budget->take_now(room->part());
  auto held = holders->take_now(room->part() + 6 * kRoomMiB);
  ASSERT_TRUE(part && held);
  bool asked = false;
  ASSERT_FALSE(holder->pool_wanted_from([&] { asked = true; }));
  ASSERT_TRUE(budget->take_or_wait(3 * kRoomMiB, [] {}, true));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(holder->pool_wanted_from([] {}));
}

// Takes `units` at a time from `budget` until it refuses; what was taken.
std::vector<BudgetLease> fill(const std::shared_ptr<Budget>& budget, std::size_t units) {
  std::vector<BudgetLease> held;
  while (auto lease = budget->take_now(units)) held.push_back(std::move(*lease));
  return held;
}

// A share that filled its part alone keeps what it holds when others join and its part shrinks:
// what it holds over its new part counts against the pool, so the tunnels that join fill their
// parts and draw what is left of the pool, never more; where that leaves the pool overdrawn (the
// first share drew all of it too), their parts wait as well. A 16 MiB room: one share fills its
// 8 MiB part (and the pool), three join and take all they can. Once the first gives its room
// back, the others take it in its place, and with all given back the books are empty.
TEST(ProcessRoomBooks, WhatAShareHoldsOverAPartAJoinShrankCountsAgainstThePool) {
  struct Case {
    const char* name;
    std::size_t first_takes;
  };
  const Case cases[] = {{"its part", 8 * kRoomMiB}, {"its part and the pool", 16 * kRoomMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto room = std::make_shared<ProcessRoom>(16 * kRoomMiB);
    std::vector<TunnelRooms> tunnels = join_tunnels(room, 1);
    auto first = tunnels[0].requests->take_now(c.first_takes);
    ASSERT_TRUE(first);
    ASSERT_EQ(room->held(), c.first_takes);
    for (int i = 0; i < 3; ++i) tunnels.push_back(join_tunnels(room, 1).front());
    std::vector<std::vector<BudgetLease>> joined;
    for (std::size_t t = 1; t < tunnels.size(); ++t) {
      joined.push_back(fill(tunnels[t].answers, 64 * 1024));
      EXPECT_LE(room->held(), room->capacity()) << "after tunnel " << t;
    }
    EXPECT_GE(room->held(), room->capacity() - 3 * kRoomMiB);

    first.reset();
    for (std::size_t t = 1; t < tunnels.size(); ++t) {
      for (auto& lease : fill(tunnels[t].answers, 64 * 1024)) joined[t - 1].push_back(std::move(lease));
      EXPECT_GE(tunnels[t].share->held(), room->part()) << "tunnel " << t;
    }
    EXPECT_LE(room->held(), room->capacity());
    joined.clear();
    EXPECT_EQ(room->held(), 0u);
    EXPECT_EQ(room->drawn_from_pool(), 0u);
  }
}

// Two tunnels on two threads take the whole pool in turn, each as soon as the other gives it back:
// what is given back leaves the room's books before another tunnel can draw it, so the room never
// counts both at once. (Counted the other way round, the peak passed the capacity by a whole draw.)
TEST(ProcessRoomBooks, PoolRoomGivenBackIsOffTheBooksBeforeAnotherTunnelDrawsIt) {
  const auto room = std::make_shared<ProcessRoom>(16 * kRoomMiB);
  std::vector<std::shared_ptr<RoomShare>> shares;
  std::vector<std::shared_ptr<Budget>> budgets;
  std::vector<BudgetLease> parts;
  for (int t = 0; t < 2; ++t) {
    shares.push_back(room->join());
    budgets.push_back(std::make_shared<Budget>(64 * kRoomMiB, shares.back(), 1, room->pool()));
  }
  for (const auto& budget : budgets) {
    auto part = budget->take_now(room->part());
    ASSERT_TRUE(part);
    parts.push_back(std::move(*part));
  }
  constexpr int kDraws = 200000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const auto& budget : budgets) {
    threads.emplace_back([&, budget] {
      while (!go.load()) std::this_thread::yield();
      for (int drawn = 0; drawn < kDraws;) {
        if (auto lease = budget->take_now(room->pool())) ++drawn;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_LE(room->peak(), room->capacity());
  parts.clear();
  EXPECT_EQ(room->held(), 0u);
  EXPECT_EQ(room->drawn_from_pool(), 0u);
}

// Tunnels join and leave between takes and give-backs of every kind and size, in random orders
// from fixed seeds: the room never holds more than its capacity, and once all is given back its
// books are empty, what was charged over a part given back with it.
TEST(ProcessRoomBooks, TheRoomStaysWithinItsCapacityHoweverTunnelsJoinAndLeave) {
  struct Tunnel {
    TunnelRooms rooms;
    std::vector<BudgetLease> held;
  };
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto room = std::make_shared<ProcessRoom>(16 * kRoomMiB);
    std::vector<Tunnel> tunnels;
    std::size_t taken = 0;
    for (int step = 0; step < 4000; ++step) {
      const std::size_t what = below(100);
      if (tunnels.empty() || (what < 4 && tunnels.size() < 12)) {
        tunnels.push_back(Tunnel{join_tunnels(room, 1).front(), {}});
      } else if (what < 7) {
        // A tunnel leaves once what it holds is given back.
        tunnels.erase(tunnels.begin() + static_cast<std::ptrdiff_t>(below(tunnels.size())));
      } else if (what < 60) {
        Tunnel& t = tunnels[below(tunnels.size())];
        const std::shared_ptr<Budget>* budgets[] = {&t.rooms.answers, &t.rooms.requests, &t.rooms.buffers};
        const auto& budget = *budgets[below(3)];
        const std::size_t units = below(4) == 0 ? 1 + below(6 * kRoomMiB) : 1 + below(256 * 1024);
        if (auto lease = budget->take_now(units)) {
          t.held.push_back(std::move(*lease));
          ++taken;
        }
      } else {
        Tunnel& t = tunnels[below(tunnels.size())];
        if (t.held.empty()) continue;
        auto at = t.held.begin() + static_cast<std::ptrdiff_t>(below(t.held.size()));
        if (below(3) == 0) {
          at->shrink_to(at->units() / 2);
        } else {
          t.held.erase(at);
        }
      }
      ASSERT_LE(room->held(), room->capacity()) << "step " << step << ", " << tunnels.size() << " tunnels";
    }
    EXPECT_GT(taken, 500u);
    tunnels.clear();
    EXPECT_EQ(room->held(), 0u);
    EXPECT_EQ(room->drawn_from_pool(), 0u);
  }
}

}  // namespace
}  // namespace velk::tunnel
