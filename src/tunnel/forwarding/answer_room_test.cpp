// Answers behind one the broker does not take: each waits for the room it needs and keeps only what
// it needs, and one that waits for room past the send limit is answered as timed out.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/growing_limits.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/forwarding/request_forwarding_test_support.h"

namespace velk::tunnel {
namespace {

// An answer that finds the tunnel's room full (an earlier answer the broker does not take holds
// it) waits for room; past the send limit it is answered as timed out, its body never read.
TEST_F(ForwardingTest, AnAnswerWaitingForRoomPastTheSendLimitTimesOut) {
  velk::testing::TempDir site;
  site.write("big.bin", std::string(6'000'000, 'b'));
  site.write("small.txt", "small");
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  // The send limit under test bounds the wait for each head too. An attempt in which a busy host
  // kept a head past it shows no head line for that request and proves nothing; it is made again
  // under a longer limit. No time-out may come before the limit has passed since its request went
  // out: a limit enforced early is the fault itself.
  for (const auto limit : velk::testing::growing_limits(600ms)) {
    const std::string big = "big" + std::to_string(limit.count());
    const std::string small = "small" + std::to_string(limit.count());
    const std::size_t timeouts = logs.count("local app fetch timed out");
    // Room for one answer at a time, whatever its size.
    const auto opened = std::chrono::steady_clock::now();
    auto handle = open_behind_a_large_answer(server->port(), 1, "/big.bin", limit, big);
    ASSERT_TRUE(broker.send_text(sessions_ - 1, request_frame(small, "GET", "/small.txt")));
    ASSERT_TRUE(eventually([&] { return logs.count("local app fetch timed out") > timeouts; })) << logs.text();
    EXPECT_TRUE(velk::testing::waited_at_least(opened, limit));
    // A head line is written before its request can time out.
    if (!logs.contains(head_line(big)) || !logs.contains(head_line(small))) continue;
    EXPECT_EQ(logs.count("local app fetch timed out"), timeouts + 1);
    // The small answer's wait for room, begun once its head was logged, is what timed out.
    const auto waited = logs.times_of("local app fetch timed out").at(timeouts) - logs.times_of(head_line(small)).at(0);
    EXPECT_GE(waited, limit) << "gave up after "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    expect_large_answer_still_held(big);
    return;
  }
  FAIL() << "the heads never came within the send limit\n" << logs.text();
}

// An answer without a length takes room for the largest one while it is read, and keeps only
// what it turned out to need: small chunked answers queued behind a frame the broker does not
// take fit the room together, rather than waiting for it.
TEST_F(ForwardingTest, AChunkedAnswerKeepsOnlyTheRoomItNeeds) {
  RawHttpPeer peer;
  peer.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6'000'000});
  peer.answer("/chunked", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                                        .body = "5\r\nsmall\r\n0\r\n\r\n",
                                        .content_length = false});
  // The big answer's 8 MB and one chunked answer's room for the largest (about 11 MB) fit; two do not.
  // Until it shrinks, the first chunked answer would hold its room, and the next wait for it.
  auto handle = open_behind_a_large_answer(peer.port(), 24 * 1024 * 1024, "/big");
  for (const char* id : {"c1", "c2", "c3", "after"}) ASSERT_TRUE(broker.send_text(0, request_frame(id, "GET", "/chunked")));
  EXPECT_TRUE(eventually([&] { return logs.contains("request_id=after"); })) << logs.text();
  EXPECT_EQ(logs.count("local app fetch timed out"), 0u) << logs.text();
  expect_large_answer_still_held();
}

// Answers with no body (a HEAD's, a "Content-Length: 0") take room for their head only: behind a
// large answer the broker does not take, they fit the room rather than waiting for it.
TEST_F(ForwardingTest, BodylessAnswersTakeRoomForTheirHeadOnly) {
  RawHttpPeer peer;
  peer.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 6'000'000});
  peer.answer("/head", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n", .content_length = false});
  peer.answer("/empty", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .body = ""});
  peer.answer("/none", RawHttpAnswer{.head = "HTTP/1.1 204 No Content\r\n", .content_length = false});
  // The big answer's 8 MB and heads fit; room for the largest answer (about 11 MB) beside it does not.
  auto handle = open_behind_a_large_answer(peer.port(), 16 * 1024 * 1024, "/big");
  ASSERT_TRUE(broker.send_text(0, request_frame("head", "HEAD", "/head")));
  ASSERT_TRUE(broker.send_text(0, request_frame("empty", "GET", "/empty")));
  ASSERT_TRUE(broker.send_text(0, request_frame("none", "GET", "/none")));
  ASSERT_TRUE(broker.send_text(0, request_frame("after", "HEAD", "/head")));
  EXPECT_TRUE(eventually([&] { return logs.contains("request_id=after"); })) << logs.text();
  EXPECT_EQ(logs.count("local app fetch timed out"), 0u) << logs.text();
  expect_large_answer_still_held();
}

}  // namespace
}  // namespace velk::tunnel
