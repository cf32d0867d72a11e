// Answers read as a stream: the head before the body, the body on demand in pieces that fit the
// caller's buffer, under the request's deadline and its cap, and the connection closed when dropped.
#include "daemon/foundation/http_client.h"

#include <array>
#include <limits>
#include <span>

#include <gtest/gtest.h>

#include "daemon/foundation/http_client_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/growing_limits.h"

namespace velk::daemon::foundation {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloudResponse;
using Kind = HttpError::Kind;
using test::HttpClientTest;
using test::get;

TEST_F(HttpClientTest, AStreamGivesTheHeadBeforeTheBodyAndTheBodyOnDemand) {
  cloud_.script("GET /events", FakeCloudResponse::streamed(200, {"data: one\n\n", "data: two\n\n"}));
  HttpRequest request = get(url("/events"));
  request.timeout = 60s;
  // The fake holds every piece back until released, so the head comes alone.
  auto stream = open_http_stream(request);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->head().field("content-type"), "text/event-stream");

  std::string body;
  for (std::string_view piece : {"data: one\n\n", "data: two\n\n"}) {
    cloud_.release_stalls();
    const std::size_t before = body.size();
    while (body.size() < before + piece.size()) {
      auto n = stream->read_some(body);
      ASSERT_TRUE(n) << n.error().message;
      ASSERT_GT(*n, 0u);
    }
    EXPECT_EQ(body.substr(before), piece);
  }
  auto end = stream->read_some(body);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(*stream->read_some(body), 0u);
}

TEST_F(HttpClientTest, AStreamReadsIntoABufferOfTheCallersInPiecesThatFit) {
  const std::string big(20'000, 'b');
  cloud_.script("GET /events", FakeCloudResponse::streamed(200, {"0123456789", big}));
  HttpRequest request = get(url("/events"));
  request.timeout = 60s;
  auto stream = open_http_stream(request);
  ASSERT_TRUE(stream) << stream.error().message;
  cloud_.release_stalls();
  cloud_.release_stalls();
  std::array<char, 4> small{};
  std::string body;
  for (;;) {
    auto n = stream->read_some(std::span<char>(small));
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    ASSERT_LE(*n, small.size());
    body.append(small.data(), *n);
  }
  EXPECT_EQ(body, "0123456789" + big);
}

TEST_F(HttpClientTest, AStreamReadsUnderTheRequestDeadline) {
  // The deadline covers the head and the first piece too: an attempt in which a busy host kept
  // the fake from sending them within the first half of the deadline proves nothing.
  for (const auto limit : testing::growing_limits(1s)) {
    cloud_.script("GET /events", FakeCloudResponse::streamed(200, {"first", "never"}));
    HttpRequest request = get(url("/events"));
    request.timeout = limit;
    const std::size_t heads = cloud_.heads_sent().size();
    const std::size_t pieces = cloud_.pieces_sent().size();
    const auto started = std::chrono::steady_clock::now();
    auto stream = open_http_stream(request);
    if (velk::testing::sent_late(cloud_.heads_sent(), heads, started, limit)) continue;
    ASSERT_TRUE(stream) << stream.error().message;
    cloud_.release_stalls();
    std::string body;
    std::optional<HttpError> early;
    while (body.size() < 5 && !early) {
      if (auto n = stream->read_some(body); !n) early = n.error();
    }
    if (velk::testing::sent_late(cloud_.pieces_sent(), pieces, started, limit)) continue;
    ASSERT_FALSE(early) << early->message;
    EXPECT_EQ(body, "first");
    auto late = stream->read_some(body);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::Timeout);
    EXPECT_TRUE(velk::testing::waited_at_least(started, limit));
    // The error stays.
    EXPECT_EQ(stream->read_some(body).error(), late.error());
    return;
  }
  FAIL() << "the fake never sent the head and the first piece within the first half of the deadline";
}

TEST_F(HttpClientTest, AStreamHoldsBackWhileNotReadAndCloses) {
  cloud_.script("GET /endless", FakeCloudResponse::endless(200));
  HttpRequest request = get(url("/endless"));
  request.timeout = 60s;
  request.answer_cap = std::numeric_limits<std::size_t>::max();
  {
    auto stream = open_http_stream(request);
    ASSERT_TRUE(stream) << stream.error().message;
    std::string piece;
    for (int i = 0; i < 4; ++i) {
      piece.clear();
      auto n = stream->read_some(piece);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_GT(*n, 0u);
      EXPECT_LE(*n, 256u * 1024);  // pieces stay small however fast the server sends
    }
    EXPECT_EQ(cloud_.abandoned_answers(), 0u);
  }
  // Dropped mid-body: the server's next write finds the connection gone.
  EXPECT_TRUE(cloud_.wait_for_abandoned_answers(1, 30s));
}

TEST_F(HttpClientTest, AStreamStopsAtTheCap) {
  cloud_.script("GET /endless", FakeCloudResponse::endless(200));
  HttpRequest request = get(url("/endless"));
  request.answer_cap = 300'000;
  auto stream = open_http_stream(request);
  ASSERT_TRUE(stream) << stream.error().message;
  std::string body;
  HttpResult<std::size_t> n = 0;
  while ((n = stream->read_some(body)) && *n > 0) {
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, Kind::TooLarge);
  EXPECT_LE(body.size(), 300'000u);
  EXPECT_TRUE(cloud_.wait_for_abandoned_answers(1, 30s));
}

}  // namespace
}  // namespace velk::daemon::foundation
