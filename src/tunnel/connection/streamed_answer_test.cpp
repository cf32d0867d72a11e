// A large answer of known length goes to the broker as it is read, as one text message in
// fragments within the tunnel's window: brokers at every pace are served side by side, and none
// holds more than its window.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "testing/tcp_table.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/room/process_room.h"
#include "tunnel/wire/protocol.h"
#include "tunnel/connection/stream_window.h"
#include "tunnel/connection/streamed_answer_test_support.h"

namespace velk::tunnel {
namespace {

// Four brokers side by side, each asking four answers of about 1 MiB at once: one reading at full
// speed, one at 1 MiB/s, one at 64 KiB/s and one that stopped reading. Each answer goes as it is
// read, so the room the tunnels share holds none of them whole (only the buffers of the requests
// forwarded, and the requests), the two faster brokers get every answer, byte for byte what a held
// answer would have been, and the slower two keep their tunnels.
TEST_F(StreamedAnswerTest, BrokersAtEveryPaceAreServedSideBySideWithoutTheirAnswersHeldWhole) {
  constexpr std::size_t kBody = (1 << 20) + 1;  // its Base64 ends in a group of one byte
  constexpr int kEach = 4;
  RawHttpPeer app;
  app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
  auto room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
  auto timings = quiet_timings();
  timings.forwarding.request_limit = 300s;
  timings.forwarding.send_limit = 300s;

  velk::testing::BrokerScript full;
  velk::testing::BrokerScript megabyte;
  megabyte.read_rate = 1 << 20;
  velk::testing::BrokerScript slow;
  slow.read_rate = 64 * 1024;
  velk::testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  const std::size_t fast_session = open(full, timings, app.port(), room);
  const std::size_t megabyte_session = open(megabyte, timings, app.port(), room);
  const std::size_t slow_session = open(slow, timings, app.port(), room);
  const std::size_t stalled_session = open(stalled, timings, app.port(), room);
  const std::vector<std::size_t> sessions = {fast_session, megabyte_session, slow_session, stalled_session};
  for (const std::size_t session : sessions) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame(std::to_string(session) + "-" + std::to_string(i), "GET", "/big")));
    }
  }
  for (const std::size_t session : {fast_session, megabyte_session}) {
    SCOPED_TRACE(session);
    ASSERT_TRUE(broker.wait_for(
        [&](const auto& s) { return s[session].ended || answers_in(s[session]).size() == kEach; }, 300s));
    auto got = answers(session);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    std::sort(got.begin(), got.end());
    for (int i = 0; i < kEach; ++i) {
      const auto expected = response_frame_text(std::to_string(session) + "-" + std::to_string(i), 200,
                                                {{"content-length", std::to_string(kBody)}}, std::string(kBody, 'x'));
      EXPECT_TRUE(got[i] == expected) << got[i].substr(0, 200);
    }
  }
  EXPECT_FALSE(broker.sessions()[slow_session].ended);
  for (const auto& text : answers(slow_session)) EXPECT_NE(text.find(R"("statusCode":200)"), std::string::npos);
  for (const auto& session : broker.sessions()) EXPECT_FALSE(session.frame_error) << *session.frame_error;
  // The requests forwarded at once and the requests themselves; no answer of a megabyte.
  EXPECT_LT(room->peak(), sessions.size() * kEach * kForwardedRequestCost + 512 * 1024);
  EXPECT_EQ(logs.count("forcing reconnect"), 0u);
}

// Large answers whose heads came but whose bodies have not yet begun to come hold up none of the
// answers behind them, however many: they take none of the tunnel's window while they wait, the
// answers behind read ahead within it and go first, and each late one goes whole once its body
// comes.
TEST_F(StreamedAnswerTest, AnswersWhoseBodiesAreLateHoldUpNoneBehindThem) {
  constexpr std::size_t kBody = 1 << 20;
  constexpr int kBehind = 3;
  for (const int late : {1, 3}) {
    SCOPED_TRACE(std::to_string(late) + " late");
    RawHttpPeer app;
    app.answer("/late", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody, .body_held = true});
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
    auto timings = quiet_timings();
    timings.forwarding.request_limit = 300s;
    const std::size_t session = open({}, timings, app.port());
    ASSERT_TRUE(wait_for_frames(session, 1));
    for (int i = 0; i < late; ++i) {
      const std::string id = "late-" + std::to_string(i);
      ASSERT_TRUE(broker.send_text(session, request_frame(id, "GET", "/late")));
      ASSERT_TRUE(eventually([&] { return logs.contains("request_id=" + id + " path=/late status=200"); }));
    }
    for (int i = 0; i < kBehind; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame("big-" + std::to_string(i), "GET", "/big")));
    }
    const auto first = responses(session, kBehind, 120s);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kBehind));
    for (const auto& answer : first) {
      EXPECT_TRUE(answer["requestId"].get<std::string>().starts_with("big-")) << answer["requestId"];
      EXPECT_EQ(answer["statusCode"], 200);
    }
    app.release("/late");
    const auto all = responses(session, kBehind + late, 120s);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kBehind + late));
    const auto texts = answers(session);
    for (int i = 0; i < late; ++i) {
      const std::string id = "late-" + std::to_string(i);
      EXPECT_EQ(std::count(texts.begin(), texts.end(),
                           response_frame_text(id, 200, {{"content-length", std::to_string(kBody)}},
                                               std::string(kBody, 'x'))),
                1)
          << id;
    }
    EXPECT_FALSE(broker.sessions()[session].ended);
    handles.clear();
    logs.clear();
  }
}

// A streamed answer goes in fragments about as large as a fragment may be, the head with the first
// body bytes: each fragment is a write and a frame of its own, and the local server's chunks are
// far smaller. Only the last may be smaller.
TEST_F(StreamedAnswerTest, AStreamedAnswerGoesInWholeFragmentsTheHeadWithItsFirstBodyBytes) {
  velk::testing::TempDir site;
  const std::vector<std::size_t> sizes = {(256 << 10) + 1, 1 << 20, 3 << 20};
  for (const std::size_t size : sizes) site.write(std::to_string(size) + ".bin", std::string(size, 'y'));
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  const std::size_t session = open({}, quiet_timings(), server->port());
  ASSERT_TRUE(wait_for_frames(session, 1));
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string id = "f" + std::to_string(size);
    ASSERT_TRUE(broker.send_text(session, request_frame(id, "GET", "/" + std::to_string(size) + ".bin")));
    ASSERT_TRUE(answer_to(session, id).has_value());
    const auto sessions = broker.sessions();
    const auto& frames = sessions[session].frames;
    const auto frame = std::find_if(frames.begin(), frames.end(), [&](const auto& f) {
      return f.payload.find(R"("requestId":")" + id + "\"") != std::string::npos;
    });
    ASSERT_NE(frame, frames.end());
    const std::vector<std::size_t>& fragments = frame->fragments;
    ASSERT_FALSE(fragments.empty());
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) {
      EXPECT_GE(fragments[i], kStreamFragmentBytes - kStreamLeastRoom) << i;
      EXPECT_LE(fragments[i], kStreamFragmentBytes + kStreamTextSlack) << i;
    }
    EXPECT_GT(fragments.front(), frame->payload.find(R"("bodyBase64":")") + kStreamLeastRoom);
  }
}

// An answer of exactly 256 KiB is held whole, drawing its frame's bytes on the process's room; one
// byte more and it streams, holding none of it.
TEST_F(StreamedAnswerTest, AnAnswerOfExactly256KiBIsHeldWholeAndOneByteMoreStreams) {
  struct Case {
    std::size_t body;
    bool streamed;
  };
  for (const Case c : {Case{kStreamedAnswerAbove, false}, Case{kStreamedAnswerAbove + 1, true}}) {
    SCOPED_TRACE(c.body);
    RawHttpPeer app;
    app.answer("/a", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = c.body});
    auto room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
    const std::size_t session = open({}, quiet_timings(), app.port(), room);
    ASSERT_TRUE(wait_for_frames(session, 1));
    ASSERT_TRUE(broker.send_text(session, request_frame("a", "GET", "/a")));
    ASSERT_TRUE(answer_to(session, "a").has_value());
    EXPECT_EQ(answers(session).front(), response_frame_text("a", 200, {{"content-length", std::to_string(c.body)}},
                                                            std::string(c.body, 'x')));
    // Beside the answer: the request held and the buffers of the one forwarded.
    const std::size_t others = kForwardedRequestCost + kHeldRequestCost + 64 * 1024;
    if (c.streamed) {
      EXPECT_LT(room->peak(), others);
    } else {
      EXPECT_GE(room->peak(), daemon::foundation::base64_encoded_length(c.body));
    }
    handles.clear();
  }
}

// What the tunnel has read of the bytes `app` sent since its count stood at `from`: those sent, less
// what the app's socket still holds and what the tunnel's has not read. None while bytes move
// between two looks (the kernel's table is not read at one instant).
std::optional<std::uint64_t> read_by_tunnel(const RawHttpPeer& app, std::uint64_t from) {
  const auto look = [&] {
    // The count first: bytes sent after it show between, and make the read seem smaller, never larger.
    const std::uint64_t sent = app.bytes_sent() - from;
    std::uint64_t between = 0;
    for (const auto& row : velk::testing::tcp_sockets()) {
      if (row.local_port == app.port() && row.remote_port != 0) between += row.tx_queue;
      if (row.remote_port == app.port()) between += row.rx_queue;
    }
    return std::pair(sent, between);
  };
  const auto first = look();
  if (look() != first || first.second > first.first) return std::nullopt;
  return first.first - first.second;
}

// An answer whose rest lies in its local socket waits there for its turn: behind an answer the
// broker does not take, it reads nothing into the window or a file, though the readers' part of
// the window has room.
TEST_F(StreamedAnswerTest, AnAnswerWhoseRestLiesInItsSocketReadsNothingAheadOfItsTurn) {
  // Within what a new connection's socket takes; streamed above a smaller bound than the tunnel's.
  constexpr std::size_t kBody = 48 * 1024;
  RawHttpPeer app;
  app.answer("/ahead", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 2 << 20,
                                     .content_length = false});
  app.answer("/late", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody, .body_held = true});
  velk::testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  auto timings = quiet_timings();
  // The set-up's: the body comes once the wire is held, however long that takes.
  timings.forwarding.rest_wait = 120s;
  timings.forwarding.streamed_above = 16 * 1024;
  const std::size_t session = open(stalled, timings, app.port());
  ASSERT_TRUE(broker.send_text(session, request_frame("late", "GET", "/late")));
  ASSERT_TRUE(eventually([&] { return logs.contains("proxied tunnel request to local app"); }));
  ASSERT_TRUE(broker.send_text(session, request_frame("ahead", "GET", "/ahead")));
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel sends stalled"); }, 60s));
  const std::uint64_t from = app.bytes_sent();
  app.release("/late");
  ASSERT_TRUE(eventually([&] {
    const auto read = read_by_tunnel(app, from);
    return read && app.bytes_sent() - from == kBody;
  }));
  std::uint64_t most = 0;
  EXPECT_FALSE(eventually([&] {
    if (const auto read = read_by_tunnel(app, from)) most = std::max(most, *read);
    return most > 0;
  }, 1s)) << most << " read ahead";
  for (auto& handle : handles) handle.shutdown();
  handles.clear();
}

// An answer whose body comes once the tunnel's socket is full (an answer ahead of it was written
// and the broker takes nothing): the readers' part of the window counts what the socket holds
// unsent (up to what leaves a read's room), so the answer reads no more than the rest, whether the
// kernel or the tunnel holds the socket to its mark (130-170 KiB unsent here).
TEST_F(StreamedAnswerTest, TheReadersPartOfTheWindowCountsWhatTheSocketHoldsUnsent) {
  for (const bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "held by the kernel" : "held by the tunnel");
    RawHttpPeer app;
    // Of unknown length, so held whole and written as one frame: more than the socket and the
    // broker's buffer take.
    app.answer("/ahead", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 2 << 20,
                                       .content_length = false});
    // Streamed: its head at once (its stream opens then), its body once released.
    const std::string late = kernel ? "/late-kernel" : "/late-tunnel";
    // Its last byte never comes, so its rest never lies in its socket: it is read ahead.
    app.answer(late, RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 1 << 20, .body_held = true,
                                   .tail_withheld = 1});
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    auto timings = quiet_timings();
    timings.kernel_holds_unsent = kernel;
    const std::size_t session = open(stalled, timings, app.port());
    ASSERT_TRUE(broker.send_text(session, request_frame("late", "GET", late)));
    ASSERT_TRUE(eventually([&] { return logs.contains("proxied tunnel request to local app"); }));
    ASSERT_TRUE(broker.send_text(session, request_frame("ahead", "GET", "/ahead")));
    // The watch looks at the socket once its sends have not moved for a while.
    ASSERT_TRUE(eventually([&] { return logs.contains("tunnel sends stalled"); }, 60s));
    // The last case's socket may still be draining its end.
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = connection_to(cloud.port())) >= 0; }, 30s));
    const auto unsent = unsent_bytes(fd);
    ASSERT_TRUE(unsent.has_value());
    const std::size_t counted = std::min(*unsent, kSocketHeldInWindow);
    ASSERT_GT(counted, kStreamLeastRoom);
    const std::uint64_t from = app.bytes_sent();
    app.release(late);
    // Its text in the window, as Base64.
    const auto read_text = [&]() -> std::optional<std::size_t> {
      const auto read = read_by_tunnel(app, from);
      if (!read) return std::nullopt;
      return daemon::foundation::base64_encoded_length(static_cast<std::size_t>(*read));
    };
    // It reads as far as its part of the window lets it...
    ASSERT_TRUE(eventually([&] {
      const auto text = read_text();
      return text && *text > 0 && *text + counted + kStreamLeastRoom + kStreamTextSlack > kStreamReadersMemory;
    })) << counted;
    // ... and no further.
    std::size_t most = 0;
    EXPECT_FALSE(eventually([&] {
      const auto text = read_text();
      if (text) most = std::max(most, *text);
      return most + counted > kStreamReadersMemory + kStreamTextSlack;
    }, 1s)) << most << " read with " << counted << " unsent";
    RecordProperty(kernel ? "kernel_unsent" : "tunnel_unsent", static_cast<int>(counted));
    RecordProperty(kernel ? "kernel_read" : "tunnel_read", static_cast<int>(most));
    // Its reader ended, it says nothing more of its sends.
    for (auto& handle : handles) handle.shutdown();
    handles.clear();
    logs.clear();
  }
}

}  // namespace
}  // namespace velk::tunnel
