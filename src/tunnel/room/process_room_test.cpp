// What all tunnels hold together stays within the process's room, each tunnel keeping its part:
// tunnels whose brokers stall fill their parts and the shared pool, and a quiet tunnel beside them
// is still served.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/growing_limits.h"
#include "testing/raw_http_peer.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;

class ProcessRoomTest : public TunnelTest {
 protected:
  ~ProcessRoomTest() override {
    // A sender still held by a daemon that does not read is let go.
    broker.stop();
    for (auto& sender : senders) sender.join();
  }

  // A broker that stops reading in the middle of an 8 MiB answer.
  static velk::testing::BrokerScript stalled_script() {
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    return stalled;
  }

  // The local apps hold answers for as long as a test needs, on a busy host too, unless a test
  // puts the limit under test.
  std::size_t open(std::uint16_t local_port, std::chrono::milliseconds send_limit = 600s,
                   std::size_t requests_at_once = 64) {
    auto c = config(local_port);
    c.timings.pool_hold_limit = pool_hold_limit;
    // A tunnel left quiet, or stalled, while the others are flooded is not ended as idle.
    c.timings.idle_limit = 600s;
    c.timings.forwarding.process_room = room;
    c.timings.forwarding.send_limit = send_limit;
    c.timings.forwarding.request_limit = 600s;
    c.timings.forwarding.requests_at_once = requests_at_once;
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    c.timings.forwarding.streamed_above = SIZE_MAX;
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // A POST of `bytes` to `path`.
  static std::string post(const std::string& id, const std::string& path, std::size_t bytes) {
    return request_frame(id, "POST", path, "", nlohmann::json::object(),
                         daemon::foundation::base64_encode(std::string(bytes, 'b')));
  }

  // The answer of `session` for `id`, once it came (null when none came within `timeout`). Each
  // frame is looked at once: the check runs under the broker's lock on every frame.
  nlohmann::json answer(std::size_t session, const std::string& id, std::chrono::milliseconds timeout = 60s) {
    nlohmann::json found;
    std::size_t looked = 0;
    broker.wait_for([&](const auto& s) {
      for (const auto& frames = s[session].frames; looked < frames.size(); ++looked) {
        if (frames[looked].kind != velk::testing::BrokerFrame::Kind::Text) continue;
        auto json = nlohmann::json::parse(frames[looked].payload, nullptr, false);
        if (json.is_object() && json.value("requestId", "") == id) {
          found = std::move(json);
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  // Whether `session` has an answer for `id` now.
  bool answered(std::size_t session, const std::string& id) const {
    for (const auto& text : broker.sessions()[session].texts()) {
      if (text.find(R"("requestId":")" + id + "\"") != std::string::npos) return true;
    }
    return false;
  }

  // Another tunnel that holds its part and 6 MiB of the pool of a 16 MiB room shared by two, in a
  // request its app holds (released when the test ends); returns its app.
  std::unique_ptr<RawHttpPeer> draw_the_pool() {
    auto app = std::make_unique<RawHttpPeer>();
    app->answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
    const std::size_t b = open(app->port());
    EXPECT_TRUE(broker.send_text(b, post("b", "/held", 10 << 20)));
    EXPECT_TRUE(app->wait_for_requests(1, 60s));
    return app;
  }

  // Frames kept without their bodies.
  void condense() {
    broker.condense_texts([](std::string_view text) {
      const auto body = text.find(R"(,"bodyBase64")");
      return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
    });
  }

  // The room of four tunnels: each guaranteed 8 MiB, and 32 MiB shared.
  std::shared_ptr<ProcessRoom> room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
  // A stalled tunnel holding pool room others wait for ends only where a test puts that under test.
  std::chrono::milliseconds pool_hold_limit = 600s;
  std::vector<TunnelHandle> handles;
  std::vector<std::thread> senders;
};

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

// A request that finds the pool drawn by another tunnel waits, and its tunnel refuses the requests
// that come meanwhile; once that tunnel gives room back (its app answers), the room wakes it, though it
// gave nothing back itself (its local app still holds what it forwarded), and it is forwarded,
// not refused. Two tunnels: parts of 4 MiB, a pool of 8.
TEST_F(ProcessRoomTest, ARequestWaitingForThePoolIsForwardedOnceAnotherTunnelGivesRoomBack) {
  room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
  RawHttpPeer app_a;
  app_a.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  RawHttpPeer app_b;
  app_b.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  condense();
  const std::size_t a = open(app_a.port());
  const std::size_t b = open(app_b.port());

  // B holds its part and 6 MiB of the pool; A most of its part.
  ASSERT_TRUE(broker.send_text(b, post("b", "/held", 10 << 20)));
  ASSERT_TRUE(app_b.wait_for_requests(1, 60s));
  ASSERT_TRUE(broker.send_text(a, post("a", "/held", 3 << 20)));
  ASSERT_TRUE(app_a.wait_for_requests(1, 60s));
  // A's next one needs 2 MiB of the pool, which has less: it waits, and "after", which comes
  // meanwhile, is refused at once, the tunnel reading on.
  ASSERT_TRUE(broker.send_text(a, post("late", "/late", 3 << 20)));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel request waits for room"); }, 60s));
  ASSERT_TRUE(broker.send_text(a, request_frame("after", "GET", "/after")));
  EXPECT_EQ(answer(a, "after")["statusCode"], 503);

  app_b.release("/held");
  EXPECT_EQ(answer(b, "b")["statusCode"], 201);
  EXPECT_EQ(answer(a, "late")["statusCode"], 200);
  const auto got = app_a.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/late");
  app_a.release("/held");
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

// A tunnel that leaves makes the others' parts larger: a request waiting for its tunnel's next
// draw on the pool (the one before it drawn and still held by its app) fits the larger part and
// is forwarded, though nobody gave room back.
TEST_F(ProcessRoomTest, ARequestWaitingForRoomIsForwardedOnceAnotherTunnelLeaves) {
  room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
  RawHttpPeer app_a;
  app_a.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  RawHttpPeer app_b;
  condense();
  const std::size_t a = open(app_a.port());
  open(app_b.port());

  // A's part of 4 MiB and 1 MiB drawn on the pool, held by its app.
  ASSERT_TRUE(broker.send_text(a, post("a", "/held", 5 << 20)));
  ASSERT_TRUE(app_a.wait_for_requests(1, 60s));
  ASSERT_TRUE(broker.send_text(a, request_frame("late", "GET", "/late")));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel request waits for room"); }, 60s));
  // The idle tunnel leaves: A's part is 8 MiB now.
  handles.back().shutdown();
  handles.pop_back();
  EXPECT_EQ(answer(a, "late")["statusCode"], 200);
  ASSERT_TRUE(app_a.wait_for_requests(2));
  EXPECT_EQ(app_a.requests()[1].target, "/late");
  app_a.release("/held");
}

// Each request forwarded at once holds its connection's buffers until its exchange ends; they are
// taken from the room, so an app that holds its answers gets no more requests at once than the
// room has buffers for, and the room counts those it got.
TEST_F(ProcessRoomTest, RequestsForwardedAtOnceHoldTheirBuffersInTheRoom) {
  room = std::make_shared<ProcessRoom>(4 * 1024 * 1024);  // one tunnel: its part and the pool, 32 buffers
  RawHttpPeer app;
  app.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  const std::size_t s = open(app.port());
  constexpr int kRequests = 64;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(broker.send_text(s, request_frame("h" + std::to_string(i), "GET", "/held")));
  ASSERT_TRUE(app.wait_for_requests(8, 60s));
  // Those the app got hold their buffers still (it answers none yet); more may come meanwhile.
  const std::size_t forwarded = app.requests().size();
  EXPECT_GE(room->held(), forwarded * kForwardedRequestCost) << forwarded;
  EXPECT_LE(app.requests().size(), room->capacity() / kForwardedRequestCost);

  app.release("/held");
  std::map<int, int> statuses;
  for (const auto& answer : responses(s, kRequests)) ++statuses[answer["statusCode"].get<int>()];
  EXPECT_EQ(statuses[201], kRequests);
  ASSERT_TRUE(eventually([&] { return room->held() == 0; })) << room->held();
}

// Brokers that read all they are sent, four tunnels each asked for 24 answers of 1 MiB at once:
// together far past the room (16 MiB), so requests find it full, and wait for it rather than
// being refused; every one is answered.
TEST_F(ProcessRoomTest, RequestsFindingTheRoomFullWaitRatherThanBeRefused) {
  room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
  RawHttpPeer app;
  app.answer("/mib", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 1 << 20});
  condense();
  constexpr int kTunnels = 4;
  constexpr int kRequests = 24;
  std::vector<std::size_t> sessions;
  for (int t = 0; t < kTunnels; ++t) sessions.push_back(open(app.port()));
  for (const std::size_t s : sessions) {
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(broker.send_text(s, request_frame("m" + std::to_string(i), "GET", "/mib")));
  }
  for (const std::size_t s : sessions) {
    std::map<int, int> statuses;
    for (const auto& answer : responses(s, kRequests)) ++statuses[answer["statusCode"].get<int>()];
    EXPECT_EQ(statuses[200], kRequests) << s;
  }
  EXPECT_FALSE(logs.contains("local app fetch failed"));
  EXPECT_LE(room->peak(), room->capacity() + 64 * 1024);
}

// A tunnel's answer that waits for the pool (another tunnel drew it) does not hold up its small
// answers, which fit its part: they are answered meanwhile, and the large one once room comes.
TEST_F(ProcessRoomTest, ASmallAnswerIsNotHeldBehindALargeOneWaitingForThePool) {
  room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
  RawHttpPeer app_a;
  app_a.answer("/six", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6 << 20});
  condense();
  const std::size_t a = open(app_a.port());
  const auto app_b = draw_the_pool();
  // Its frame needs 4 MiB beyond A's part; the pool has less than 2.
  ASSERT_TRUE(broker.send_text(a, request_frame("six", "GET", "/six")));
  // Its head is in: it waits for room before its body is read, the worker's next frame after that.
  ASSERT_TRUE(eventually([&] { return logs.contains("proxied tunnel request to local app request_id=six"); }, 60s));
  ASSERT_TRUE(broker.send_text(a, request_frame("small", "GET", "/small")));
  EXPECT_EQ(answer(a, "small")["statusCode"], 200);
  EXPECT_FALSE(answered(a, "six"));
  app_b->release("/held");
  EXPECT_EQ(answer(a, "six")["statusCode"], 200);
}

// An answer of unknown length (chunked, or ended by the close) takes room as its bytes come, not
// the room of the largest answer up front: in a room whose part and pool together hold less than
// that, each is answered whole.
TEST_F(ProcessRoomTest, AnAnswerOfUnknownLengthTakesRoomAsItsBytesCome) {
  room = std::make_shared<ProcessRoom>(8 * 1024 * 1024);  // one tunnel: a part of 4 MiB, a pool of 4
  const auto chunked = [](const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* path;
    RawHttpAnswer answer;
    std::size_t body_size;
  };
  const Case cases[] = {
      {"/five", {.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", .body = chunked("hello"), .content_length = false}, 5},
      {"/three-mib",
       {.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", .body = chunked(std::string(3 << 20, 'c')), .content_length = false},
       3 << 20},
      {"/closed", {.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n", .body = std::string(1 << 20, 'd'), .content_length = false}, 1 << 20},
  };
  RawHttpPeer app;
  for (const auto& c : cases) app.answer(c.path, c.answer);
  const std::size_t s = open(app.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(broker.send_text(s, request_frame(c.path, "GET", c.path)));
    const auto got = answer(s, c.path);
    ASSERT_EQ(got["statusCode"], 200);
    EXPECT_EQ(daemon::foundation::base64_decode(got["bodyBase64"].get<std::string>())->size(), c.body_size);
  }
  ASSERT_TRUE(eventually([&] { return room->held() == 0; })) << room->held();
}

// A tunnel whose part is filled by one answer still being read (its app sent the head of 7 MiB and
// holds the rest) keeps eight further requests forwarded at once, their held requests and buffers
// drawn on the pool beside the answer's draw, none waiting for another's.
TEST_F(ProcessRoomTest, ATunnelWhoseAnswerFillsItsPartKeepsEightRequestsForwardedAtOnce) {
  room = std::make_shared<ProcessRoom>(32 * 1024 * 1024);  // two tunnels: parts of 8 MiB, a pool of 16
  RawHttpAnswer filling{.head = "HTTP/1.1 200 OK\r\nContent-Length: 7340032\r\n", .body = "x",
                        .content_length = false, .hold_open = true};
  RawHttpPeer app;
  app.answer("/filling", filling);
  app.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .body = "done", .held = true});
  RawHttpPeer idle_app;
  open(idle_app.port());
  const std::size_t s = open(app.port());
  ASSERT_TRUE(broker.send_text(s, request_frame("filling", "GET", "/filling")));
  ASSERT_TRUE(app.wait_for_requests(1, 60s));
  ASSERT_TRUE(eventually([&] { return room->held() > room->part(); }, 60s)) << room->held();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(broker.send_text(s, request_frame("held-" + std::to_string(i), "GET", "/held")));
  }
  EXPECT_TRUE(app.wait_for_requests(9, 60s)) << app.requests().size();
  app.release("/held");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answer(s, "held-" + std::to_string(i))["statusCode"], 200) << i;
}

// Each wait for room gives up at the send limit, and not before: an answer's for the pool, a
// request's for the pool, and a request's for a place among those forwarded at once. The time is
// counted from before the request was sent, so it is a lower bound load cannot break.
TEST_F(ProcessRoomTest, AWaitForRoomGivesUpNoSoonerThanTheSendLimit) {
  constexpr auto kLimit = 3s;
  struct Case {
    const char* name;
    bool pool_drawn;  // another tunnel holds most of the pool
    std::size_t requests_at_once;
    std::string request;
  };
  const Case cases[] = {
      {"an answer waiting for the pool", true, 64, request_frame("w", "GET", "/six")},
      {"a request waiting for the pool", true, 64, post("w", "/late", 6 << 20)},
      {"a request waiting for a place", false, 1, request_frame("w", "GET", "/held")},
  };
  condense();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
    RawHttpPeer app;
    app.answer("/six", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6 << 20});
    app.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
    const std::size_t s = open(app.port(), kLimit, c.requests_at_once);
    std::unique_ptr<RawHttpPeer> other;
    if (c.pool_drawn) other = draw_the_pool();
    // With one place, the first request holds it: its app holds the answer.
    if (c.requests_at_once == 1) {
      ASSERT_TRUE(broker.send_text(s, request_frame("first", "GET", "/held")));
      ASSERT_TRUE(app.wait_for_requests(1, 60s));
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(broker.send_text(s, c.request));
    const auto got = answer(s, "w");
    EXPECT_TRUE(velk::testing::waited_at_least(sent, kLimit));
    EXPECT_EQ(got["statusCode"], 504);
    app.release("/held");
    if (other) other->release("/held");
  }
}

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
