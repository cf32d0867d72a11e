// A broker that reads slowly but steadily keeps its tunnel: the send watch, the idle limit and the
// pool's hold count what the broker takes from the socket, not the daemon's writes, which the
// kernel wakes only once a good part of a send buffer of megabytes is free (for such a broker, tens
// of seconds apart).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/raw_http_peer.h"
#include "testing/tcp_table.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;

// What the broker takes reaches the daemon's socket in steps, as the broker's kernel opens its
// window again: at this rate, a few seconds apart, while the kernel wakes the daemon's writes
// some 20 s apart (once a third of a send buffer grown to megabytes is free).
constexpr std::size_t kRate = 64 * 1024;
constexpr auto kLimit = std::chrono::seconds(10);

struct SlowReader {
  const char* name;
  std::optional<std::chrono::milliseconds> every;  // none: steadily, a little every few milliseconds
};
const SlowReader kReaders[] = {{"steadily", std::nullopt}, {"64 KiB each second", 1s}};

class SlowReaderTest : public TunnelTest {
 protected:
  SlowReaderTest() {
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
    app.answer("/six", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6 << 20});
    broker.condense_texts([](std::string_view text) { return std::string(text.substr(0, 200)); });
  }

  std::size_t open(const SlowReader& reader, TunnelTimings timings, std::shared_ptr<ProcessRoom> room = nullptr) {
    velk::testing::BrokerScript slow;
    slow.read_rate = kRate;
    slow.read_every = reader.every;
    broker.script(slow);
    return open_as_scripted(timings, std::move(room));
  }

  std::size_t open_as_scripted(TunnelTimings timings, std::shared_ptr<ProcessRoom> room = nullptr) {
    auto c = config(app.port());
    c.timings = timings;
    c.timings.forwarding.process_room = std::move(room);
    handles.push_back(start(c));
    return broker.session_count() - 1;
  }

  // Waits while the broker of `session` reads on for `span` at its rate, the answer's frame far
  // from written; false when its tunnel ended first.
  bool reads_on_for(std::size_t session, std::chrono::milliseconds span) {
    const auto from = broker.sessions()[session].bytes_read;
    const std::size_t more = kRate * static_cast<std::size_t>(span.count()) / 1000;
    broker.wait_for([&](const auto& s) { return s[session].ended || s[session].bytes_read >= from + more; }, 600s);
    return !broker.sessions()[session].ended;
  }

  // The status of `session`'s answer for `id`, once it came (0 when none came).
  int answer_status(std::size_t session, const std::string& id) {
    int status = 0;
    broker.wait_for([&](const auto& s) {
      for (const auto& text : s[session].texts()) {
        if (text.find(R"("requestId":")" + id + "\"") == std::string::npos) continue;
        const auto at = text.find(R"("statusCode":)");
        status = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 13);
        return true;
      }
      return false;
    }, 120s);
    return status;
  }

  RawHttpPeer app;
  std::vector<TunnelHandle> handles;
};

// A broker reading an 11 MiB answer frame at 64 KiB/s, for twice the idle limit: neither the send
// watch nor the idle limit ends its tunnel, whether the broker sends pings meanwhile (only the
// send watch looks) or nothing (the idle limit too: the heartbeat's ping waits behind the answer).
TEST_F(SlowReaderTest, ABrokerReadingSlowlyKeepsItsTunnelPastTheIdleLimit) {
  struct Case {
    const SlowReader& reader;
    bool pings;
  };
  for (const Case c : {Case{kReaders[0], true}, Case{kReaders[0], false}, Case{kReaders[1], false}}) {
    const auto& reader = c.reader;
    const bool pings = c.pings;
    {
      SCOPED_TRACE(std::string(reader.name) + (pings ? ", pinging" : ", silent"));
      auto timings = quiet_timings();
      timings.idle_limit = kLimit;
      timings.ping_interval = 1s;
      const std::size_t session = open(reader, timings);
      ASSERT_TRUE(broker.send_text(session, request_frame("big", "GET", "/big")));
      std::atomic<bool> reading{true};
      // A ping for each 32 KiB the broker takes (half a second at its rate): the pings keep pace
      // with the reading the case waits for, however busy the host.
      std::thread pinger([&] {
        for (std::size_t next = 0; pings; next += kRate / 2) {
          broker.wait_for([&](const auto& s) { return !reading || s[session].ended || s[session].bytes_read >= next; },
                          60s);
          if (!reading) break;
          broker.send_text(session, R"({"type":"ping"})");
        }
      });
      EXPECT_TRUE(reads_on_for(session, 2 * timings.idle_limit));
      reading = false;
      pinger.join();
      EXPECT_EQ(logs.count("forcing reconnect"), 0u);
      handles.clear();
      logs.clear();
    }
  }
}

// The reading broker's tunnel holds pool room that another tunnel waits for: it is not ended as a
// stalled one, since its broker takes something every few seconds, within the pool's hold limit
// (here as long as the idle limit above).
// Two tunnels: parts of 4 MiB, a pool of 8.
TEST_F(SlowReaderTest, ABrokerReadingSlowlyKeepsThePoolRoomAnotherWaitsFor) {
  for (const auto& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    auto room = std::make_shared<ProcessRoom>(16 * 1024 * 1024);
    auto timings = quiet_timings();
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    timings.forwarding.streamed_above = SIZE_MAX;
    timings.pool_hold_limit = kLimit;
    const std::size_t slow = open(reader, timings, room);
    const std::size_t other = open_as_scripted(timings, room);
    // Its frame takes its part and most of the pool.
    ASSERT_TRUE(broker.send_text(slow, request_frame("big", "GET", "/big")));
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[slow].bytes_read >= 256 * 1024; }, 60s));
    // This one's frame needs 4 MiB of the pool, which has less than 2: it waits.
    ASSERT_TRUE(broker.send_text(other, request_frame("six", "GET", "/six")));
    ASSERT_TRUE(eventually([&] { return logs.contains("tunnel answer waits for room"); }));
    EXPECT_TRUE(reads_on_for(slow, 2 * timings.pool_hold_limit));
    EXPECT_EQ(logs.count("forcing reconnect"), 0u);
    handles.clear();
    logs.clear();
  }
}

// Three brokers reading 64 KiB/s are each asked four 8 MiB answers at once; a quiet tunnel beside
// them is then asked one. Parts of 4 MiB, a pool of 16: each answer draws some 7.4 MiB past its
// tunnel's part. An answer among others of its tunnel draws past its limit only within the first
// half of the pool, so one slow tunnel holds such an answer and the other two wait, none ended, while
// the quiet tunnel's single answer is served from the second half at once (rather than after the
// slow brokers took most of 7 MiB, long past its send limit).
TEST_F(SlowReaderTest, SlowBrokersFloodedWithLargeAnswersLeaveThePoolToAQuietOnesLargeAnswer) {
  app.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20, .held = true});
  auto room = std::make_shared<ProcessRoom>(32 * 1024 * 1024);
  auto timings = quiet_timings();
  // Its large answers held whole, as the rules under test meet them (of unknown length, or where
  // nothing streams).
  timings.forwarding.streamed_above = SIZE_MAX;
  timings.forwarding.send_limit = 30s;
  timings.forwarding.request_limit = 60s;
  std::vector<std::size_t> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(open(kReaders[0], timings, room));
  const std::size_t quiet = open_as_scripted(timings, room);
  constexpr int kEach = 4;
  for (const std::size_t session : slow) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame(std::to_string(session) + "-" + std::to_string(i), "GET", "/held")));
    }
  }
  ASSERT_TRUE(app.wait_for_requests(3 * kEach, 60s));
  app.release("/held");
  // Each answer either takes its room or waits for it; at most two can take it.
  ASSERT_TRUE(eventually([&] { return logs.count("tunnel answer waits for room") >= 3 * kEach - 2; }, 60s));
  EXPECT_LE(room->drawn_from_pool(), room->pool() / 2);
  ASSERT_TRUE(broker.send_text(quiet, request_frame("q", "GET", "/big")));
  EXPECT_EQ(answer_status(quiet, "q"), 200);
  for (const std::size_t session : slow) EXPECT_FALSE(broker.sessions()[session].ended) << session;
  EXPECT_EQ(logs.count("forcing reconnect"), 0u);
}

// A broker reading 64 KiB/s behind an 8 MiB answer whose frame draws 3.3 MiB on the pool: its
// next answer, 1 MiB, is well within the tunnel's draw limit, but its broker took less than the
// floor of late, so it waits on the broker, drawing nothing, while a quiet tunnel's large answer is
// served from the pool. Three shares (one idle): parts of 8 MiB, a pool of 24.
TEST_F(SlowReaderTest, ABrokerBehindDrawsOnThePoolOnlyAsFarAsItTakes) {
  app.answer("/one", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 1 << 20});
  auto room = std::make_shared<ProcessRoom>(48 * 1024 * 1024);
  const auto idle = room->join();
  auto timings = quiet_timings();
  // Its large answers held whole, as the rules under test meet them (of unknown length, or where
  // nothing streams).
  timings.forwarding.streamed_above = SIZE_MAX;
  timings.forwarding.send_limit = 600s;
  timings.forwarding.request_limit = 600s;
  const std::size_t slow = open(kReaders[0], timings, room);
  const std::size_t quiet = open_as_scripted(timings, room);
  ASSERT_TRUE(broker.send_text(slow, request_frame("big", "GET", "/big")));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel broker behind"); }, 120s));
  const std::size_t drawn = room->drawn_from_pool();
  ASSERT_GT(drawn, 0u);
  ASSERT_LT(drawn + (3 << 19), 8u << 20);
  ASSERT_TRUE(broker.send_text(slow, request_frame("one", "GET", "/one")));
  // Its request and the frame owed for it are drawn (a few KiB); the answer, 1.3 MiB, is not.
  constexpr std::size_t kRequest = 64 * 1024;
  ASSERT_TRUE(eventually([&] {
    return logs.contains("tunnel answer waits for room") || room->drawn_from_pool() > drawn + kRequest;
  }, 120s));
  EXPECT_LE(room->drawn_from_pool(), drawn + kRequest);
  ASSERT_TRUE(broker.send_text(quiet, request_frame("q", "GET", "/big")));
  EXPECT_EQ(answer_status(quiet, "q"), 200);
  EXPECT_FALSE(broker.sessions()[slow].ended);
}

// Answers queued for a broker reading 4 MiB/s: its "ping" is answered after the frame being
// written and those the sockets hold already, ahead of the answers still queued (as the
// heartbeat's pings are sent).
TEST_F(SlowReaderTest, PingsAndPongsGoAheadOfTheAnswersQueued) {
  app.answer("/half", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 512 * 1024});
  velk::testing::BrokerScript slow;
  slow.read_rate = 4 * 1024 * 1024;
  slow.answer_pings = false;
  broker.script(slow);
  auto timings = quiet_timings();
  timings.ping_interval = 60s;
  const std::size_t session = open_as_scripted(timings);
  ASSERT_TRUE(eventually([&] { return logs.count("sending tunnel ping") == 1; }));
  constexpr int kAnswers = 24;
  for (int i = 0; i < kAnswers; ++i) ASSERT_TRUE(broker.send_text(session, request_frame(std::to_string(i), "GET", "/half")));
  ASSERT_TRUE(eventually([&] { return logs.count("proxied tunnel request to local app") == kAnswers; }));
  ASSERT_TRUE(broker.send_text(session, R"({"type":"ping"})"));
  const auto is_answer = [](const std::string& t) { return t.find("http.response") != std::string::npos; };
  ASSERT_TRUE(broker.wait_for([&](const auto& s) {
    const auto texts = s[session].texts();
    return std::count_if(texts.begin(), texts.end(), is_answer) == kAnswers;
  }, 120s));
  const auto texts = broker.sessions()[session].texts();
  const auto pong = std::find(texts.begin(), texts.end(), R"({"type":"pong"})");
  ASSERT_NE(pong, texts.end());
  const auto answers_after = std::count_if(pong, texts.end(), is_answer);
  EXPECT_GE(answers_after, kAnswers / 2) << "answers before the pong: " << kAnswers - answers_after;
}

// A broker that stops reading once the tunnel's last write completed, while it still sends (a
// text every 100 ms, so that the reader's idle limit never fires): the socket still holds bytes
// it has not sent, which count as a send under way, so the send watch ends the tunnel. The mark is
// set high here, so that the one answer's write completes whatever the broker's buffer takes;
// whether the kernel or the tunnel holds the socket to it.
TEST_F(SlowReaderTest, ABrokerThatStopsReadingAfterTheLastWriteCompletedStillEndsItsTunnel) {
  app.answer("/quarter", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 250 * 1024});
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "held by the kernel" : "held by the tunnel");
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    for (int i = 0; i < 600; ++i) {
      stalled.steps.push_back(velk::testing::BrokerStep::pause(100ms));
      stalled.steps.push_back(velk::testing::BrokerStep::text(R"({"type":"pong"})"));
    }
    broker.script(stalled);
    auto timings = quiet_timings();
    timings.idle_limit = 1s;
    timings.unsent_limit = 1024 * 1024;
    timings.kernel_holds_unsent = kernel;
    const std::size_t session = open_as_scripted(timings);
    ASSERT_TRUE(broker.send_text(session, request_frame("quarter", "GET", "/quarter")));
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].reading_stopped; }, 30s));
    // The idle limit and a busy host's turns; a tunnel that is never ended outlives it.
    EXPECT_TRUE(broker.wait_for([&](const auto& s) { return s[session].hung_up_at.has_value(); }, 30s));
    EXPECT_GE(logs.count("send stalled"), 1u);
    handles.clear();
    logs.clear();
  }
}

// A broker that drains the socket slowly once the tunnel's last write completed (64 KiB every
// 250 ms), for twice the send watch's limit, while it sends a text every 100 ms (so that the
// reader's idle limit never fires): what it takes shows as the socket's unacknowledged bytes
// falling, a step each second or so as its kernel opens its window again, and that is the peer's
// progress, so its tunnel is kept, whether the kernel or the tunnel holds the socket to the mark.
// The mark is set high here, so that the answer's writes complete at once, whatever the broker's
// buffer takes.
TEST_F(SlowReaderTest, ABrokerDrainingTheSocketSlowlyAfterTheLastWriteKeepsItsTunnel) {
  constexpr std::size_t kDrainRate = 256 * 1024;
  constexpr auto kSendLimit = 3s;
  app.answer("/drained", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 1400 * 1024});
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "held by the kernel" : "held by the tunnel");
    velk::testing::BrokerScript draining;
    draining.read_rate = kDrainRate;
    draining.read_every = 250ms;
    for (int i = 0; i < 600; ++i) {
      draining.steps.push_back(velk::testing::BrokerStep::pause(100ms));
      draining.steps.push_back(velk::testing::BrokerStep::text(R"({"type":"pong"})"));
    }
    broker.script(draining);
    auto timings = quiet_timings();
    timings.idle_limit = kSendLimit;
    timings.unsent_limit = 4 << 20;
    timings.kernel_holds_unsent = kernel;
    // Held whole, so that its text is in before its first write.
    timings.forwarding.streamed_above = SIZE_MAX;
    const std::size_t session = open_as_scripted(timings);
    ASSERT_TRUE(broker.send_text(session, request_frame("drained", "GET", "/drained")));
    // Set-up: the socket holds what the broker takes in twice the limit.
    const auto unacknowledged = [&] {
      std::size_t held = 0;
      for (const auto& row : velk::testing::tcp_sockets()) {
        if (row.remote_port == cloud.port()) held += row.tx_queue;
      }
      return held;
    };
    const std::size_t drained_in_two_limits = 2 * kDrainRate * static_cast<std::size_t>(kSendLimit.count());
    ASSERT_TRUE(eventually([&] { return unacknowledged() >= drained_in_two_limits; }, 60s)) << unacknowledged();
    // The answer, or the tunnel's end first.
    const auto answer = [](const velk::testing::BrokerSession& s) -> std::optional<std::string> {
      for (auto& text : s.texts()) {
        if (text.find(R"("requestId":"drained")") != std::string::npos) return std::move(text);
      }
      return std::nullopt;
    };
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].hung_up_at || answer(s[session]); }, 120s));
    const auto sessions = broker.sessions();
    EXPECT_FALSE(sessions[session].hung_up_at.has_value());
    EXPECT_NE(answer(sessions[session]).value_or("").find(R"("statusCode":200)"), std::string::npos);
    EXPECT_EQ(logs.count("forcing reconnect"), 0u);
    handles.clear();
    logs.clear();
  }
}

}  // namespace
}  // namespace velk::tunnel
