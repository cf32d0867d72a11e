// The client's own limit on a local application's answer counts the waits for its body's bytes, not
// the worker's other work between the reads, whether the answer streams or is held whole.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "tunnel/connection/answer_spill.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/forwarding/local_url.h"
#include "tunnel/room/process_room.h"
#include "tunnel/wire/protocol.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;

// The worker busy with other work for a while, as a worker serving many tunnels, a sanitizer build
// or a busy host keeps it.
void keep_the_worker_busy(std::chrono::milliseconds work) {
  const auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A stream whose window takes a small piece at a time, and whose every piece costs its worker a
// while of other work.
class BusyWorkerStream : public AnswerStream {
 public:
  explicit BusyWorkerStream(std::chrono::milliseconds work_per_piece) : work_(work_per_piece) {}
  std::size_t room() override { return kWindow; }
  void wait_for_room(std::function<void(bool)>) override { ADD_FAILURE() << "the window never fills"; }
  std::string& text() override { return text_; }
  void appended(bool last) override {
    written += text_.size();
    text_.clear();
    ended = last;
    keep_the_worker_busy(work_);
  }
  bool cut(const std::string& why) override {
    cut_why = why;
    return true;
  }

  static constexpr std::size_t kWindow = 64 * 1024;
  std::size_t written = 0;
  bool ended = false;
  std::string cut_why;

 private:
  std::chrono::milliseconds work_;
  std::string text_;
};

// The client's own limit is the local application's: once the head is in, it counts the waits for
// the body's bytes, not the worker's other work between the reads. Here the application sends its
// whole body at once, and the worker's work while the body is read sums to twice the limit: spread
// between the pieces of a streamed answer, or at the start of one held whole.
TEST(LocalAppLimitTest, TheWorkersOtherWorkWhileABodyIsReadIsNotCountedAgainstTheLocalApp) {
  constexpr std::size_t kBody = 2 << 20;
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "held whole");
    RawHttpPeer app;
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
    ForwardingLimits limits;
    limits.request_limit = 3s;
    limits.process_room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
    const std::chrono::milliseconds work = 2 * limits.request_limit;
    boost::asio::io_context context;
    auto client = build_http_client(context, limits);
    // Each read of the stream takes three quarters of its window: about 43 pieces.
    auto stream = std::make_shared<BusyWorkerStream>(work * 3 / 4 * BusyWorkerStream::kWindow / kBody);
    const auto url = build_local_url(app.port(), "/big", "");
    ASSERT_TRUE(url.has_value());
    std::optional<LocalResponse> done;
    const auto place_body = [&](int, const HeaderLines&, std::size_t length) {
      BodyPlace place;
      place.buffer.resize(length);
      place.progress = [&work, busy = true](std::string&, std::size_t) mutable {
        if (std::exchange(busy, false)) keep_the_worker_busy(work);
      };
      return place;
    };
    const auto stream_body = [&](int, const HeaderLines&, std::size_t) { return stream; };
    client->fetch(
        LocalRequest{"GET", *url, {}, std::nullopt, {}}, {},
        [&](LocalResponse response) { done = std::move(response); }, place_body,
        streamed ? StreamBody(stream_body) : StreamBody());
    context.run();
    ASSERT_TRUE(done.has_value());
    if (streamed) {
      EXPECT_EQ(done->outcome, LocalResponse::Outcome::Streamed);
      EXPECT_EQ(stream->cut_why, "");
      EXPECT_TRUE(stream->ended);
      EXPECT_EQ(stream->written, daemon::foundation::base64_encoded_length(kBody) + kResponseFrameStreamTail.size());
    } else {
      EXPECT_EQ(done->outcome, LocalResponse::Outcome::Complete) << done->error;
      EXPECT_EQ(done->body_size, kBody);
    }
  }
}

}  // namespace
}  // namespace velk::tunnel
