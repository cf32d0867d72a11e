// Requests queued for a place among those forwarded at once, behind streamed answers that keep
// their places at their broker's pace: they wait while the answers ahead of them go, however slowly,
// and are refused as timed out only once none went for a whole send limit.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "testing/raw_http_peer.h"
#include "tunnel/forwarding/forwarding_client.h"
#include "tunnel/room/process_room.h"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = LocalResponse::Outcome;
using RawHttpAnswer = velk::testing::RawHttpAnswer;
using RawHttpPeer = velk::testing::RawHttpPeer;

constexpr std::chrono::milliseconds kSendLimit = 4s;
// The broker takes an answer each gap, a tenth of the send limit, so the whole queue takes well
// past one limit while no single wait comes near it.
constexpr auto kGap = kSendLimit / 10;
constexpr std::size_t kRequests = 16;
constexpr std::size_t kBody = 4096;

// An outcome as a failure shows it.
std::string shown(std::optional<Outcome> outcome) {
  if (!outcome) return "none";
  switch (*outcome) {
    case Outcome::Complete: return "complete";
    case Outcome::Unreachable: return "unreachable";
    case Outcome::Timeout: return "timeout";
    case Outcome::ReadFailed: return "read failed";
    case Outcome::TooLarge: return "too large";
    case Outcome::Streamed: return "streamed";
  }
  return "unknown";
}

class PacedBroker;

// An answer's stream as the broker below takes it: no room until its turn comes, then all it asks.
class PacedStream final : public AnswerStream {
 public:
  explicit PacedStream(PacedBroker& broker) : broker_(broker) {}
  std::size_t room() override { return taken ? std::size_t{1} << 20 : 0; }
  void wait_for_room(std::function<void(bool open)> ready) override;
  std::string& text() override { return text_; }
  void appended(bool last) override {
    text_.clear();
    if (last) written_at = Clock::now();
  }
  bool cut(const std::string&) override { return false; }

  bool taken = false;
  std::optional<Clock::time_point> written_at;  // its last fragment

 private:
  PacedBroker& broker_;
  std::string text_;
};

// A broker that takes the answers one at a time in the order they wait, one each kGap, the first
// `takes` of them; then it stalls. Runs on the client's context.
class PacedBroker {
 public:
  PacedBroker(asio::io_context& context, std::size_t takes) : timer_(context), takes_(takes) { tick(); }

  void queue(PacedStream& stream, std::function<void(bool)> ready) { waiting_.emplace_back(&stream, std::move(ready)); }

  // The streams still waiting will never be written, as when their tunnel ends.
  void end() {
    ended_ = true;
    timer_.cancel();
    auto waiting = std::exchange(waiting_, {});
    for (auto& [stream, ready] : waiting) ready(false);
  }

 private:
  void tick() {
    timer_.expires_after(kGap);
    // A tick already due when the broker ended or went finds it so.
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
      if (ec || alive.expired() || ended_) return;
      if (takes_ > 0 && !waiting_.empty()) {
        --takes_;
        auto [stream, ready] = std::move(waiting_.front());
        waiting_.pop_front();
        stream->taken = true;
        ready(true);
      }
      tick();
    });
  }

  asio::steady_timer timer_;
  std::size_t takes_;
  std::deque<std::pair<PacedStream*, std::function<void(bool)>>> waiting_;
  bool ended_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void PacedStream::wait_for_room(std::function<void(bool open)> ready) { broker_.queue(*this, std::move(ready)); }

// A client forwarding one request at once, its answers over 1 KiB streamed.
class QueuedRequestsTest : public ::testing::Test {
 protected:
  QueuedRequestsTest() {
    app.answer("/big", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kBody});
    ForwardingLimits limits;
    limits.requests_at_once = 1;
    limits.send_limit = kSendLimit;
    limits.request_limit = 120s;
    limits.streamed_above = 1024;
    limits.process_room = std::make_shared<ProcessRoom>(64 * 1024 * 1024);
    client = build_http_client(context, limits);
  }

  struct Fetched {
    std::optional<Outcome> outcome;
    Clock::time_point done_at;
    std::shared_ptr<PacedStream> stream;
  };

  // Asks `peer` for `path` `count` times at once, the streams of the answers going to `broker`.
  void fetch_all(const RawHttpPeer& peer, const std::string& path, std::size_t count, PacedBroker* broker) {
    fetched.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      LocalRequest request;
      request.method = "GET";
      request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + path;
      StreamBody stream_body;
      if (broker) {
        stream_body = [this, broker, i](int, const HeaderLines&, std::size_t) {
          fetched[i].stream = std::make_shared<PacedStream>(*broker);
          return fetched[i].stream;
        };
      }
      client->fetch(
          std::move(request), {},
          [this, i](LocalResponse response) {
            fetched[i].outcome = response.outcome;
            fetched[i].done_at = Clock::now();
          },
          {}, std::move(stream_body));
    }
  }

  std::size_t done() const {
    return std::count_if(fetched.begin(), fetched.end(), [](const Fetched& f) { return f.outcome.has_value(); });
  }

  // Runs the client's context until `count` requests are done; false after two minutes.
  bool run_until_done(std::size_t count) {
    const auto deadline = Clock::now() + 120s;
    // Run out of work in a case before, the context stopped.
    context.restart();
    while (done() < count) {
      if (Clock::now() > deadline) return false;
      context.run_one_for(20ms);
    }
    return true;
  }

  RawHttpPeer app;
  asio::io_context context;
  std::shared_ptr<ForwardingClient> client;
  std::vector<Fetched> fetched;
};

// Sixteen answers streamed to a broker that takes one every 0.4 s, with a send limit of 4 s: the
// queue behind them takes some 6.4 s, and every request is answered. A broker that stalls, from the
// start or midway, frees no place: the requests behind the answer it holds are refused, each a
// whole send limit after the last answer it took (or after it came), and not before.
TEST_F(QueuedRequestsTest, RequestsWaitWhileTheAnswersAheadGoAndAreRefusedOnceNoneGoes) {
  struct Case {
    const char* name;
    std::size_t takes;  // then the broker stalls
  };
  // Midway, past one send limit of answers taken.
  static_assert(12 * kGap > kSendLimit);
  for (const Case c : {Case{"takes each in turn", kRequests}, Case{"stalls from the start", 0},
                       Case{"stalls midway", 12}}) {
    SCOPED_TRACE(c.name);
    fetched.clear();
    client = build_http_client(context, client->limits());
    PacedBroker broker(context, c.takes);
    const auto started = Clock::now();
    fetch_all(app, "/big", kRequests, &broker);
    // All but the one holding the place behind the stalled broker.
    const bool stalls = c.takes < kRequests;
    ASSERT_TRUE(run_until_done(stalls ? kRequests - 1 : kRequests)) << done();
    broker.end();
    ASSERT_TRUE(run_until_done(kRequests)) << done();

    Clock::time_point last_written = started;
    for (std::size_t i = 0; i < c.takes; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(shown(fetched[i].outcome), "streamed");
      if (!fetched[i].stream || !fetched[i].stream->written_at) {
        ADD_FAILURE() << "its answer never went whole";
        continue;
      }
      last_written = std::max(last_written, *fetched[i].stream->written_at);
    }
    if (!stalls) {
      // The queue took past one send limit: the limit under test was passed.
      EXPECT_GT(last_written - started, kSendLimit);
      continue;
    }
    // The answer held behind the stall never went whole.
    EXPECT_TRUE(fetched[c.takes].stream && !fetched[c.takes].stream->written_at);
    for (std::size_t i = c.takes + 1; i < kRequests; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(shown(fetched[i].outcome), "timeout");
      EXPECT_FALSE(fetched[i].stream);
      EXPECT_GE(fetched[i].done_at - last_written, kSendLimit);
    }
  }
}

// A local application that never answers, or answers nothing of use after three quarters of a send
// limit: its exchanges end timed out or failed, which is no progress. The requests queued behind
// one are refused one send limit after they came, but for the next, which the place freed may meet
// still waiting, rather than each taking the place in turn, the last after several limits.
TEST_F(QueuedRequestsTest, RequestsBehindAnApplicationThatAnswersNothingAreRefusedAfterOneLimit) {
  struct Case {
    const char* name;
    RawHttpAnswer answer;
    const char* first_outcome;
  };
  const Case cases[] = {
      {"never answers", RawHttpAnswer{.never = true}, "timeout"},
      {"answers garbage late", RawHttpAnswer{.head = "garbage\r\n", .delay = kSendLimit * 3 / 4}, "unreachable"},
  };
  constexpr std::size_t kQueued = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.answer("/", c.answer);
    fetched.clear();
    client = build_http_client(context, client->limits());
    fetch_all(peer, "/", kQueued, nullptr);
    ASSERT_TRUE(run_until_done(kQueued)) << done();
    EXPECT_EQ(shown(fetched[0].outcome), c.first_outcome);
    for (std::size_t i = 2; i < kQueued; ++i) EXPECT_EQ(shown(fetched[i].outcome), "timeout") << i;
    EXPECT_LE(peer.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace velk::tunnel
