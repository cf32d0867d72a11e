// Requests and answers that find the room all tunnels share full wait for it rather than being
// refused, hold what they forward in it, and give up at the send limit; room a tunnel gives back,
// or leaves with, wakes them.
#include <cstdio>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/growing_limits.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/room/process_room_test_support.h"

namespace velk::tunnel {
namespace {

using namespace room_test_support;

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

}  // namespace
}  // namespace velk::tunnel
