// A streamed body whose rest lies in its local socket is not read ahead of its turn: the client
// waits a while for the rest there, letting the kernel grow the socket's buffer to take it, and
// tells the stream once it is in. A rest that never comes all is never told so.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/room/process_room.h"
#include "tunnel/wire/frame_writer.h"
#include "tunnel/wire/protocol.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;

// Takes what it is given at once, and notes what it had taken when it was told the rest is at hand.
class NotingStream : public AnswerStream {
 public:
  std::size_t room() override { return 64 * 1024; }
  void wait_for_room(std::function<void(bool)>) override { ADD_FAILURE() << "the room never runs out"; }
  std::string& text() override { return text_; }
  void appended(bool last) override {
    taken += text_.size();
    text_.clear();
    ended = last;
  }
  bool cut(const std::string& why) override {
    cut_why = why;
    return false;
  }
  void rest_at_hand() override { taken_when_at_hand = taken; }

  std::size_t taken = 0;
  std::optional<std::size_t> taken_when_at_hand;
  bool ended = false;
  std::string cut_why;

 private:
  std::string text_;
};

TEST(RestAtHandTest, TheRestIsTakenFromTheSocketOnlyOnceItIsAllThere) {
  // Within what a new connection's socket takes; streamed above a smaller bound than the tunnel's.
  constexpr std::size_t kBody = 48 * 1024;
  struct Case {
    const char* name;
    std::size_t withheld;  // of the body's end, never sent
    std::chrono::milliseconds rest_wait;
  };
  // The wait is the set-up's own where the rest comes: long enough for any host.
  for (const Case c : {Case{"whole", 0, 60s}, Case{"tail withheld", 1, 100ms}}) {
    SCOPED_TRACE(c.name);
    velk::testing::RawHttpPeer app;
    // In two halves, the second a while after the first.
    app.answer("/big", velk::testing::RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody,
                                                    .tail_withheld = c.withheld, .body_gap = 300ms});
    ForwardingLimits limits;
    limits.request_limit = 2s;
    limits.rest_wait = c.rest_wait;
    limits.streamed_above = 16 * 1024;
    limits.process_room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
    boost::asio::io_context context;
    auto client = build_http_client(context, limits);
    auto stream = std::make_shared<NotingStream>();
    const auto url = build_local_url(app.port(), "/big", "");
    ASSERT_TRUE(url.has_value());
    std::optional<LocalResponse> done;
    client->fetch(
        LocalRequest{"GET", *url, {}, std::nullopt, {}}, {}, [&](LocalResponse response) { done = std::move(response); },
        [](int, const HeaderLines&, std::size_t length) {
          BodyPlace place;
          place.buffer.resize(length);
          return place;
        },
        [&](int, const HeaderLines&, std::size_t) { return stream; });
    context.run();
    ASSERT_TRUE(done.has_value());
    if (c.withheld == 0) {
      ASSERT_TRUE(stream->taken_when_at_hand.has_value());
      // Nothing of the body was taken before: the first half waited in the socket for the second.
      EXPECT_EQ(*stream->taken_when_at_hand, 0u);
      EXPECT_TRUE(stream->ended);
      EXPECT_EQ(stream->taken, daemon::foundation::base64_encoded_length(kBody) + kResponseFrameStreamTail.size());
    } else {
      EXPECT_FALSE(stream->taken_when_at_hand.has_value());
      // Read ahead as far as it came, then cut by the client's own limit.
      EXPECT_FALSE(stream->ended);
      EXPECT_NE(stream->cut_why, "");
    }
  }
}

}  // namespace
}  // namespace velk::tunnel
