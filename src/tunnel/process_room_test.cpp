// What all tunnels hold together stays within the process's room, each tunnel keeping its part:
// tunnels whose brokers stall fill their parts and the shared pool, and a quiet tunnel beside them
// is still served.
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "tunnel/process_room.h"
#include "tunnel/tunnel_test_support.h"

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

  std::size_t open(std::uint16_t local_port) {
    auto c = config(local_port);
    c.timings.forwarding.process_room = room;
    // The local apps hold answers for as long as a test needs, on a busy host too.
    c.timings.forwarding.send_limit = 600s;
    c.timings.forwarding.request_limit = 600s;
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // The room of four tunnels: each guaranteed 12 MiB (one 8 MiB answer's frame fits its part), and
  // 48 MiB shared.
  std::shared_ptr<ProcessRoom> room = std::make_shared<ProcessRoom>(96 * 1024 * 1024);
  std::vector<TunnelHandle> handles;
  std::vector<std::thread> senders;
};

// Three brokers stall behind an answer each and are then sent 40 requests of 1 MiB and 400 small
// ones that the local app holds: 155 MiB, well past the room. What the tunnels hold and owe together stays within it
// (each past its part refuses further requests and then reads no more), the quiet fourth tunnel
// answers meanwhile, and everything held goes back once the brokers read and the app answers.
TEST_F(ProcessRoomTest, StalledTunnelsStayWithinTheRoomTheyShareAndAQuietOneIsServed) {
  RawHttpPeer peer;
  peer.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  peer.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  broker.condense_texts([](std::string_view text) {
    const auto body = text.find(R"(,"bodyBase64")");
    return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
  });
  constexpr std::size_t kStalled = 3;
  constexpr int kFlood = 40;
  constexpr int kSmall = 400;
  for (std::size_t i = 0; i < kStalled; ++i) broker.script(stalled_script());
  std::vector<std::size_t> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) stalled.push_back(open(peer.port()));
  RawHttpPeer quiet_app;
  const std::size_t quiet = open(quiet_app.port());

  for (const std::size_t s : stalled) ASSERT_TRUE(broker.send_text(s, request_frame("big", "GET", "/big")));
  ASSERT_TRUE(broker.wait_for(
      [&](const auto& sessions) {
        return std::all_of(stalled.begin(), stalled.end(), [&](std::size_t s) { return sessions[s].reading_stopped; });
      },
      60s));
  const std::string body = daemon::foundation::base64_encode(std::string(1 << 20, 'b'));
  std::atomic<int> sent{0};
  for (const std::size_t s : stalled) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kFlood; ++i) {
        if (!broker.send_text(s, request_frame("f" + std::to_string(i), "POST", "/held", "", nlohmann::json::object(), body))) return;
        ++sent;
      }
      // Small ones take what the large ones left.
      for (int i = 0; i < kSmall; ++i) {
        if (!broker.send_text(s, request_frame("g" + std::to_string(i), "GET", "/held"))) return;
        ++sent;
      }
    });
  }
  // The room fills: the shared pool is taken, requests past it are refused, and the refusals owed
  // overdraw it, after which the flooded tunnels read no more.
  ASSERT_TRUE(eventually([&] { return room->drawn_from_pool() > room->pool(); }, 60s)) << room->held();
  const std::string refusal = "local app fetch failed error=the tunnels together hold all the room they share";
  EXPECT_GE(logs.count(refusal), 1u);

  // The quiet tunnel is served from its own part.
  ASSERT_TRUE(broker.send_text(quiet, request_frame("probe", "GET", "/")));
  const auto answers = responses(quiet, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["statusCode"], 200);

  peer.release("/held");
  for (const std::size_t s : stalled) ASSERT_TRUE(broker.resume_reading(s));
  for (auto& sender : senders) sender.join();
  senders.clear();
  ASSERT_EQ(sent.load(), static_cast<int>(kStalled) * (kFlood + kSmall));
  for (const std::size_t s : stalled) {
    std::map<int, int> statuses;
    for (const auto& answer : responses(s, kFlood + kSmall + 1)) ++statuses[answer["statusCode"].get<int>()];
    EXPECT_EQ(statuses[200], 1) << s;
    EXPECT_EQ(statuses[201] + statuses[502], kFlood + kSmall) << s;
  }
  // Past the room only by the frames owed for what was already taken: a refusal or an answer's
  // head per tunnel at a time.
  EXPECT_LE(room->peak(), room->capacity() + 64 * 1024) << room->peak() - room->capacity();
  EXPECT_GE(room->peak(), room->capacity() - room->part() - 4 * 1024 * 1024);
  ASSERT_TRUE(eventually([&] { return room->held() == 0; })) << room->held();
}

// A tunnel past its part, whose reading is held because another tunnel's owed frames overdraw the
// pool, reads on once that tunnel gives room back: the room wakes it, though it gave nothing back
// itself (its local app still holds what it forwarded).
TEST_F(ProcessRoomTest, ATunnelHeldForThePoolReadsOnOnceAnotherGivesRoomBack) {
  room = std::make_shared<ProcessRoom>(48 * 1024 * 1024);  // parts of 12 MiB, a pool of 24
  RawHttpPeer app_a;
  app_a.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  RawHttpPeer app_b;
  app_b.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  app_b.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  broker.condense_texts([](std::string_view text) { return std::string(text.substr(0, 200)); });
  const std::size_t a = open(app_a.port());
  broker.script(stalled_script());
  const std::size_t b = open(app_b.port());
  const std::string body = daemon::foundation::base64_encode(std::string(1 << 20, 'b'));
  const auto large = [&](const std::string& id) {
    return request_frame(id, "POST", "/held", "", nlohmann::json::object(), body);
  };

  // A holds its part and some of the pool.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(broker.send_text(a, large("a" + std::to_string(i))));
  ASSERT_TRUE(app_a.wait_for_requests(20));
  // B stalls and takes the rest of the pool; its refusals overdraw it.
  ASSERT_TRUE(broker.send_text(b, request_frame("big", "GET", "/big")));
  ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[b].reading_stopped; }, 60s));
  senders.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (!broker.send_text(b, large("b" + std::to_string(i)))) return;
    }
    for (int i = 0; i < 400; ++i) {
      if (!broker.send_text(b, request_frame("c" + std::to_string(i), "GET", "/held"))) return;
    }
  });
  ASSERT_TRUE(eventually([&] { return room->drawn_from_pool() > room->pool(); }, 60s)) << room->held();

  // A's next request is refused, and A then reads nothing more: the one after it waits.
  ASSERT_TRUE(broker.send_text(a, large("refused")));
  ASSERT_TRUE(broker.send_text(a, request_frame("late", "GET", "/late")));
  const auto refused = responses(a, 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["requestId"], "refused");
  EXPECT_EQ(refused[0]["statusCode"], 502);

  // B's broker reads and its app answers: the pool empties, and A reads its late request.
  app_b.release("/held");
  ASSERT_TRUE(broker.resume_reading(b));
  const auto answers = responses(a, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["requestId"], "late");
  EXPECT_EQ(answers[1]["statusCode"], 200);
  EXPECT_EQ(app_a.requests().back().target, "/late");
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

}  // namespace
}  // namespace velk::tunnel
