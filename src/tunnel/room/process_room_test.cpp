// What all tunnels hold together stays within the process's room, each tunnel keeping its part:
// tunnels whose brokers stall fill their parts and the shared pool, and a quiet tunnel beside them
// is still served.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/growing_limits.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/room/process_room_test_support.h"

namespace velk::tunnel {
namespace {

using namespace room_test_support;

// Three brokers stall behind an 8 MiB answer each and are then sent 40 requests of 1 MiB and 400
// small ones that the local app holds: 155 MiB, well past the room. Beyond its part each stalled
// tunnel draws one answer, one request and one request's buffers on the pool; its next request
// waits for room, and those after it are refused at once meanwhile, so it reads on and its broker
// sends them all; the quiet fourth tunnel still finds the pool for an answer larger than its part,
// and every request is answered once the brokers read and the app answers.
TEST_F(ProcessRoomTest, StalledTunnelsStayWithinTheRoomTheyShareAndAQuietOneIsServed) {
  RawHttpPeer peer;
  peer.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  peer.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  condense();
  constexpr std::size_t kStalled = 3;
  constexpr int kFlood = 40;
  constexpr int kSmall = 400;
  for (std::size_t i = 0; i < kStalled; ++i) broker.script(stalled_script());
  std::vector<std::size_t> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) stalled.push_back(open(peer.port()));
  RawHttpPeer quiet_app;
  quiet_app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  const std::size_t quiet = open(quiet_app.port());

  for (const std::size_t s : stalled) ASSERT_TRUE(broker.send_text(s, request_frame("big", "GET", "/big")));
  ASSERT_TRUE(broker.wait_for(
      [&](const auto& sessions) {
        return std::all_of(stalled.begin(), stalled.end(), [&](std::size_t s) { return sessions[s].reading_stopped; });
      },
      300s));
  std::atomic<int> sent{0};
  for (const std::size_t s : stalled) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kFlood; ++i) {
        if (!broker.send_text(s, post("f" + std::to_string(i), "/held", 1 << 20))) return;
        ++sent;
      }
      // Small ones take what the large ones left.
      for (int i = 0; i < kSmall; ++i) {
        if (!broker.send_text(s, request_frame("g" + std::to_string(i), "GET", "/held"))) return;
        ++sent;
      }
    });
  }
  // Each stalled tunnel holds its part and at most one request drawn on the pool (none once its
  // sends count as stalled), and its next request waits for room; it reads on, refusing the rest.
  ASSERT_TRUE(eventually([&] { return logs.count("tunnel request waits for room") >= kStalled; }, 300s));
  ASSERT_TRUE(eventually([&] { return sent.load() == static_cast<int>(kStalled) * (kFlood + kSmall); }, 300s));
  // The quiet tunnel's answer is larger than its part: it draws on the pool the stalled ones left.
  ASSERT_TRUE(broker.send_text(quiet, request_frame("probe", "GET", "/big")));
  EXPECT_EQ(answer(quiet, "probe", 300s)["statusCode"], 200);
  const std::size_t drawn_most = kStalled * ((1 << 20) + 8 * 1024 + kForwardedRequestCost +
                                             (11 << 20) + 64 * 1024 - room->part());
  EXPECT_LE(room->drawn_from_pool(), drawn_most);

  peer.release("/held");
  for (const std::size_t s : stalled) ASSERT_TRUE(broker.resume_reading(s));
  for (auto& sender : senders) sender.join();
  senders.clear();
  ASSERT_EQ(sent.load(), static_cast<int>(kStalled) * (kFlood + kSmall));
  std::size_t refused = 0;
  for (const std::size_t s : stalled) {
    std::map<int, int> statuses;
    for (const auto& answer : responses(s, kFlood + kSmall + 1, 300s)) ++statuses[answer["statusCode"].get<int>()];
    EXPECT_EQ(statuses[200], 1) << s;
    EXPECT_GE(statuses[201], 1) << s;
    EXPECT_EQ(statuses[201] + statuses[503], kFlood + kSmall) << s;
    refused += static_cast<std::size_t>(statuses[503]);
  }
  // Past the room only by the frames owed for what was already taken, and the refusals owed.
  EXPECT_LE(room->peak(), room->capacity() + 64 * 1024 + refused * (kOwedFrameCost + 256))
      << room->peak() - room->capacity();
  ASSERT_TRUE(eventually([&] { return room->held() == 0; }, 300s)) << room->held();
}

// A tunnel whose broker stopped reading holds the pool room its answer drew for as long as nobody
// else wants it; once another tunnel waits for the pool and the stalled one's sends have moved
// nothing for the limit, the stalled one ends, and the other's answer comes. Either may come first:
// the wait, or the stall's limit. Two tunnels: parts of 4 MiB, a pool of 8.
TEST_F(ProcessRoomTest, AStalledTunnelGivesItsPoolRoomToAnotherThatWaitsForIt) {
  struct Case {
    const char* name;
    bool stalled_past_limit_first;
  };
  const Case cases[] = {{"the wait comes after the limit", true}, {"the wait comes before the limit", false}};
  condense();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
    pool_hold_limit = c.stalled_past_limit_first ? 1s : 3s;
    RawHttpPeer app;
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
    app.answer("/six", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6 << 20});
    broker.script(stalled_script());
    const std::size_t stalled = open(app.port());
    const std::size_t quiet = open(app.port());
    // Its frame takes its part and most of the pool; its broker stops reading part-way.
    ASSERT_TRUE(broker.send_text(stalled, request_frame("big", "GET", "/big")));
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[stalled].reading_stopped; }, 60s));
    const auto stall_seen = std::chrono::steady_clock::now();
    if (c.stalled_past_limit_first) {
      // Nobody waits for the pool: past the limit, the stalled tunnel goes on.
      std::this_thread::sleep_for(3 * pool_hold_limit);
      ASSERT_TRUE(broker.send_text(quiet, request_frame("small", "GET", "/small")));
      EXPECT_EQ(answer(quiet, "small")["statusCode"], 200);
      EXPECT_FALSE(broker.sessions()[stalled].ended);
    }
    // Its frame needs 4 MiB of the pool, which has less than 2.
    ASSERT_TRUE(broker.send_text(quiet, request_frame("six", "GET", "/six")));
    EXPECT_EQ(answer(quiet, "six")["statusCode"], 200);
    EXPECT_TRUE(velk::testing::waited_at_least(stall_seen, pool_hold_limit));
    EXPECT_TRUE(eventually([&] { return broker.sessions()[stalled].ended; }, 60s));
    EXPECT_TRUE(logs.contains("while other tunnels wait for the room it holds; forcing reconnect"));
    handles.clear();
    logs.clear();
  }
}

// A stalled tunnel holding pool room is ended only while another tunnel waits for the pool: a
// waiter that stopped waiting, answered 504 at its limit or granted from its own part once its
// tunnel's own room came back, no longer counts, and the stalled tunnel goes on past its limit;
// once another request waits for the pool, it ends. Two tunnels: parts of 4 MiB, a pool of 8.
TEST_F(ProcessRoomTest, AStalledTunnelEndsOnlyWhileAnotherWaitsForThePool) {
  struct Case {
    const char* name;
    bool granted;  // else answered 504
  };
  const Case cases[] = {{"the waiter answered 504 at its limit", false},
                        {"the waiter granted from its own part", true}};
  condense();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stalled tunnel's limit runs from its answer's first write at the soonest; the waiter has
    // to stop waiting before that, which a busy host may delay (the stalled tunnel then ends, as
    // another waits): then again with a longer limit.
    bool ordered = false;
    for (auto limit = 4s; !ordered && limit <= 32s; limit *= 2) {
      room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
      pool_hold_limit = limit;
      RawHttpPeer stalled_app;
      stalled_app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
      RawHttpPeer app;
      app.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
      app.answer("/six", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6 << 20});
      broker.script(stalled_script());
      const std::size_t stalled = open(stalled_app.port());
      const std::size_t waiter = open(app.port(), c.granted ? 600s : 1s);
      const auto sent = std::chrono::steady_clock::now();
      nlohmann::json late_status;
      // Its frame takes its part and most of the pool; its broker stops reading part-way.
      ASSERT_TRUE(broker.send_text(stalled, request_frame("big", "GET", "/big")));
      ASSERT_TRUE(eventually([&] { return logs.contains("tunnel sends stalled; drawing no more on the shared room"); }, 300s));
      const auto stall_seen = std::chrono::steady_clock::now();
      if (c.granted) {
        // Most of the waiter's part held by a request its app holds; the next one needs more of
        // the pool than is left, and fits the part once the first is answered.
        ASSERT_TRUE(broker.send_text(waiter, post("held", "/held", 3 << 20)));
        ASSERT_TRUE(app.wait_for_requests(1, 300s));
        ASSERT_TRUE(broker.send_text(waiter, post("late", "/late", 7 << 19)));
        // Or the stalled tunnel ended already, its limit past before a busy host let the waiter
        // come (not in order: looked at again with a longer limit).
        ASSERT_TRUE(eventually(
            [&] { return logs.contains("tunnel request waits for room") || broker.sessions()[stalled].ended; }, 300s));
        app.release("/held");
        ASSERT_TRUE(app.wait_for_requests(2, 300s));
        EXPECT_EQ(app.requests()[1].target, "/late");
      } else {
        ASSERT_TRUE(broker.send_text(waiter, post("late", "/late", 6 << 20)));
        late_status = answer(waiter, "late", 300s)["statusCode"];
      }
      ordered = std::chrono::steady_clock::now() < sent + limit;
      if (ordered) {
        // Nothing but the stalled tunnel's end gives the pool back, and that comes past its limit.
        if (!c.granted) {
          EXPECT_EQ(late_status, 504);
        }
        // Past the stalled tunnel's limit, looked at each second: nobody waits, it goes on.
        std::this_thread::sleep_until(stall_seen + limit + 2s);
        EXPECT_FALSE(broker.sessions()[stalled].ended);
        EXPECT_FALSE(logs.contains("while other tunnels wait for the room it holds"));
        // A request of the waiter's that needs the pool: now the stalled tunnel ends. One that
        // gives up at the waiter's short limit may be gone before a busy host lets the stalled
        // tunnel look, which then finds nobody waiting: the waiter asks again until it ends.
        for (int asked = 0; asked < 60 && !broker.sessions()[stalled].ended; ++asked) {
          const std::string id = "six-" + std::to_string(asked);
          ASSERT_TRUE(broker.send_text(waiter, request_frame(id, "GET", "/six")));
          ASSERT_FALSE(answer(waiter, id, 300s).is_null()) << id;
        }
        EXPECT_TRUE(eventually([&] { return broker.sessions()[stalled].ended; }, 300s));
        EXPECT_TRUE(logs.contains("while other tunnels wait for the room it holds; forcing reconnect"));
      }
      app.release("/held");
      handles.clear();
      logs.clear();
    }
    EXPECT_TRUE(ordered);
  }
}

// A tunnel whose broker has stopped taking what it is sent draws nothing more on the pool, though
// its part has no room for its next answer: the pool is left to a tunnel whose broker reads. Two
// tunnels: parts of 8 MiB, a pool of 16.
TEST_F(ProcessRoomTest, AStalledTunnelDrawsNoMoreOnThePool) {
  room = std::make_shared<ProcessRoom>(32 * 1024 * 1024);
  RawHttpPeer app;
  app.answer("/five", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 5 << 20});
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  condense();
  broker.script(stalled_script());
  const std::size_t stalled = open(app.port());
  const std::size_t quiet = open(app.port());
  // Its frame fits its part, and passes what the sockets take: its broker stops reading part-way.
  ASSERT_TRUE(broker.send_text(stalled, request_frame("five", "GET", "/five")));
  ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[stalled].reading_stopped; }, 60s));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel sends stalled; drawing no more on the shared room"); }, 60s));
  // Its next answer would need 10 MiB of the pool beyond its part: it waits, the pool untouched.
  ASSERT_TRUE(broker.send_text(stalled, request_frame("big", "GET", "/big")));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel answer waits for room"); }, 60s));
  EXPECT_EQ(room->drawn_from_pool(), 0u);
  // The reading tunnel's answer of the same size draws on it.
  ASSERT_TRUE(broker.send_text(quiet, request_frame("quiet-big", "GET", "/big")));
  EXPECT_EQ(answer(quiet, "quiet-big")["statusCode"], 200);
  // Once its broker reads again, the stalled tunnel draws again.
  ASSERT_TRUE(broker.resume_reading(stalled));
  EXPECT_EQ(answer(stalled, "big")["statusCode"], 200);
}

}  // namespace
}  // namespace velk::tunnel
