// A running tunnel at its request bound: requests past it refused at once and unread, the reading
// held only past twice the bound and never taken for idleness, every request answered once, one
// pong owed however many pings, and the heap given back once a flood of answers is written.
#include <sys/ioctl.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "daemon/foundation/large_allocations.h"
#include "testing/growing_limits.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/room/process_room.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using Json = nlohmann::json;
using RawHttpPeer = velk::testing::RawHttpPeer;
using namespace std::chrono_literals;

class TunnelBoundTest : public TunnelTest {
 protected:
  std::size_t open(std::uint16_t local_port) {
    handle_.emplace(start(config(local_port)));
    return broker.session_count() - 1;
  }

  static std::string request_with_headers(const std::string& id, const std::string& headers) {
    return R"({"type":"http.request","requestId":")" + id +
           R"(","method":"GET","path":"/","query":"","headers":{)" + headers + R"(},"bodyLength":0})";
  }

  // A local app whose "/big" answer is 8 MiB, and a broker that stops reading in the middle of it:
  // every frame after it stays owed until resume_reading.
  void stall_behind_a_large_answer(RawHttpPeer& peer) {
    peer.answer("/big", velk::testing::RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    broker.script(stalled);
    broker.condense_texts([](std::string_view text) {
      const auto body = text.find(R"(,"bodyBase64")");
      return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
    });
  }

  // A request id of some 500 characters: its refusal owes about as much.
  static std::string refusable_id(int i) { return "e" + std::to_string(i) + "-" + std::string(500, 'x'); }

  // Sends the request for "/big" and waits until its frame, the only one past the broker's read
  // limit, is being written and held there.
  void send_the_large_request(std::size_t session) {
    ASSERT_TRUE(broker.send_text(session, request_frame("big", "GET", "/big")));
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].reading_stopped; }, 60s));
  }

  std::optional<TunnelHandle> handle_;
};

// More header fields than a careful server takes are refused before they are read into fields,
// with a 431 that names the head (the local app is not unreachable); the count stops at the first
// field past the limit.
TEST_F(TunnelBoundTest, RequestsWithTooManyHeaderFieldsAreRefusedUnread) {
  const auto names = [](std::size_t count, const std::string& values) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + ("\"X-F" + std::to_string(i) + "\":" + values);
    return out;
  };
  const auto values = [](std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) out += i ? ",\"\"" : "\"\"";
    return out + "]";
  };
  struct Case {
    const char* id;
    std::string headers;
    std::size_t counted;  // 0: forwarded
  };
  const Case cases[] = {
      {"names", names(101, R"(["v"])"), 101},
      {"values", R"("X-Many":)" + values(101), 101},
      {"empty-names", names(101, "[]"), 101},
      {"a-million-values", R"("X-Many":)" + values(1'000'000), 101},
      {"at-the-limit", names(50, R"(["a","b"])"), 0},
  };
  RawHttpPeer peer;
  const std::size_t session = open(peer.port());
  for (const auto& c : cases) ASSERT_TRUE(broker.send_text(session, request_with_headers(c.id, c.headers)));
  const auto answers = responses(session, std::size(cases));
  ASSERT_EQ(answers.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto answer = std::find_if(answers.begin(), answers.end(), [&](const Json& a) { return a["requestId"] == c.id; });
    ASSERT_NE(answer, answers.end());
    if (c.counted == 0) {
      EXPECT_EQ((*answer)["statusCode"], 200);
      continue;
    }
    EXPECT_EQ((*answer)["statusCode"], 431);
    EXPECT_EQ((*answer)["headers"], Json({{"content-type", "text/plain"}}));
    EXPECT_EQ(daemon::foundation::base64_decode((*answer)["bodyBase64"].get<std::string>()),
              "velk tunnel: more than 100 request header fields");
    EXPECT_TRUE(logs.contains("rejecting tunnel request with too many header fields counted=" +
                              std::to_string(c.counted) + " limit=100"));
  }
  ASSERT_EQ(peer.requests().size(), 1u);  // only the one at the limit reached the local app
  EXPECT_EQ(peer.requests()[0].header_values("X-F49"), (std::vector<std::string>{"a", "b"}));
}

// Past the bound the tunnel reads on, refusing each request at once (503), so a broker that does
// not read its answers is not left blocked in its writes. Only once the refusals it owes pass
// twice the bound (a broker that sent that many requests reading nothing) does it read no
// further frame, until what it holds and owes is back within the bound; then it reads on, and
// every request is answered once. Here one held request fills most of the 16 KiB bound, and each
// refusal owes its record and its id of some 500 characters: about forty pass twice the bound.
TEST_F(TunnelBoundTest, PastTheBoundRequestsAreRefusedAtOnceAndTheReadingStopsOnlyPastTwiceIt) {
  RawHttpPeer peer;
  peer.answer("/held", velk::testing::RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
  stall_behind_a_large_answer(peer);
  auto c = config(peer.port());
  c.timings.forwarding.request_bytes = 16 * 1024;
  // Its large answer held whole: the frames owed behind it are what holds the bound.
  c.timings.forwarding.streamed_above = SIZE_MAX;
  handle_.emplace(start(c));
  const std::size_t session = broker.session_count() - 1;
  ASSERT_NO_FATAL_FAILURE(send_the_large_request(session));
  const std::string pad = "pad=" + std::string(8000, 'p');
  ASSERT_TRUE(broker.send_text(session, request_frame("held", "GET", "/held", pad)));
  ASSERT_TRUE(peer.wait_for_requests(2));
  constexpr int kRefusable = 60;
  for (int i = 0; i < kRefusable; ++i) {
    ASSERT_TRUE(broker.send_text(session, request_frame(refusable_id(i), "GET", "/e")));
  }
  ASSERT_TRUE(broker.send_text(session, request_frame("late", "GET", "/late")));
  const std::string refusal = "tunnel busy; refusing request";
  ASSERT_TRUE(eventually([&] { return logs.contains("tunnel reading held until its broker takes what it is owed"); }))
      << logs.text();
  const std::size_t refused = logs.count(refusal);
  EXPECT_GT(refused, 20u);  // far past the bound
  EXPECT_LT(refused, static_cast<std::size_t>(kRefusable));  // not every one
  peer.release("/held");
  ASSERT_TRUE(broker.resume_reading(session));
  std::map<std::string, int> statuses;
  for (const auto& answer : responses(session, kRefusable + 3)) statuses[answer["requestId"]] = answer["statusCode"];
  EXPECT_EQ(statuses.size(), static_cast<std::size_t>(kRefusable + 3));
  EXPECT_EQ(statuses["held"], 201);
  // Those read before the reading stopped were refused; of those after it, each that comes while
  // the bound is past (another held, or refusals not yet taken) is refused too.
  for (int i = 0; i < kRefusable; ++i) {
    const int status = statuses[refusable_id(i)];
    if (static_cast<std::size_t>(i) < refused) {
      EXPECT_EQ(status, 503) << i;
    } else {
      EXPECT_TRUE(status == 200 || status == 503) << i << ": " << status;
    }
  }
}

// A broker that stops reading while thousands of answers queue for it: once they are written,
// the free pages of the heap are given back (by the thread that does it for the process).
TEST_F(TunnelBoundTest, TheHeapIsGivenBackOnceAFloodOfQueuedAnswersIsWritten) {
  RawHttpPeer peer;
  stall_behind_a_large_answer(peer);
  const std::size_t session = open(peer.port());
  ASSERT_NO_FATAL_FAILURE(send_the_large_request(session));
  const auto released = daemon::foundation::background_heap_releases_done();
  // Past the queue length that counts as a flood, with room to spare.
  constexpr std::size_t kAnswers = 6000;
  for (std::size_t i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(broker.send_text(session, request_frame("s" + std::to_string(i), "GET", "/s")));
  }
  // Every answer queued behind the large one before the broker reads again.
  ASSERT_TRUE(eventually([&] { return logs.count("proxied tunnel request to local app") >= kAnswers + 1; }, 120s));
  EXPECT_EQ(daemon::foundation::background_heap_releases_done(), released);
  ASSERT_TRUE(broker.resume_reading(session));
  // Counted cheaply first: parsing every frame on each one that comes takes longer than the wait.
  ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].frames.size() >= kAnswers + 2; }, 120s));
  ASSERT_EQ(responses(session, kAnswers + 1).size(), kAnswers + 1);
  EXPECT_TRUE(eventually([&] { return daemon::foundation::background_heap_releases_done() > released; }));
}

// While its bound holds the reading, a tunnel whose broker takes what it owes, however slowly, is
// not ended for idleness: nothing comes in because nothing is read. Here a held request and the
// refusals after it keep twice the bound past while a large answer goes out at the broker's rate, which
// keeps the writes moving within the idle limit and the reading held a quarter longer than the
// limit. The set-up (the requests sent once the answer is being written, until the refusals
// hold the reading) has to come well within the answer's time and the idle limit: on a busy host
// that came late the attempt proves nothing, and is made again with a longer limit and a slower
// broker.
TEST_F(TunnelBoundTest, ATunnelWhoseReadingIsHeldIsNotEndedForIdleness) {
  RawHttpPeer peer;
  peer.answer("/big", velk::testing::RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 8 << 20});
  broker.condense_texts([](std::string_view text) { return std::string(text.substr(0, 200)); });
  const std::string idle = "tunnel WebSocket idle for";
  const std::string refusal = "tunnel busy; refusing request";
  const std::string reading_held = "tunnel reading held until its broker takes what it is owed";
  constexpr int kRefusable = 60;
  int attempt = 0;
  for (const auto limit : velk::testing::growing_limits(2s)) {
    // Held until the attempt ends.
    const std::string held = "/held" + std::to_string(++attempt);
    peer.answer(held, velk::testing::RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
    // Fast enough that the writes move within the idle limit (the kernel wakes a writer once half
    // its send buffer, at most a few MiB, is taken), slow enough that the 11 MiB answer takes
    // longer than twice the limit.
    const std::size_t rate = std::size_t{3} * 1024 * 1024 * 1000 / static_cast<std::size_t>(limit.count());
    velk::testing::BrokerScript slow;
    slow.read_rate = rate;
    broker.script(slow);
    auto c = config(peer.port());
    c.timings.forwarding.request_bytes = 16 * 1024;
    // The held request stays held until the attempt ends, past every wait below.
    c.timings.forwarding.request_limit = 300s;
    c.timings.forwarding.send_limit = 300s;
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    c.timings.forwarding.streamed_above = SIZE_MAX;
    c.timings.idle_limit = limit;
    const std::size_t idle_before = logs.count(idle);
    const std::size_t refused_before = logs.count(refusal);
    const std::size_t held_before = logs.count(reading_held);
    const std::size_t forwarded_before = peer.requests().size();
    handle_.emplace(start(c));
    const std::size_t session = broker.session_count() - 1;
    const auto read_before = broker.sessions()[session].bytes_read;
    ASSERT_TRUE(broker.send_text(session, request_frame("big", "GET", "/big")));
    // The answer goes out at the broker's rate once it is read whole; what follows queues behind it.
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].ended || s[session].bytes_read >= read_before + 256 * 1024; }, 60s));
    const auto late_set_up = [&] {
      handle_.reset();
      peer.release(held);
    };
    if (broker.sessions()[session].ended || logs.count(idle) > idle_before) {
      late_set_up();
      continue;
    }
    const auto writing = std::chrono::steady_clock::now();
    const std::string pad = "pad=" + std::string(8000, 'p');
    ASSERT_TRUE(broker.send_text(session, request_frame("held", "GET", held, pad)));
    for (int i = 0; i < kRefusable; ++i) {
      ASSERT_TRUE(broker.send_text(session, request_frame(refusable_id(i), "GET", "/e")));
    }
    ASSERT_TRUE(broker.send_text(session, request_frame("late", "GET", "/late")));
    ASSERT_TRUE(eventually([&] { return logs.count(reading_held) > held_before || logs.count(idle) > idle_before; }));
    if (logs.count(idle) > idle_before || std::chrono::steady_clock::now() - writing > limit / 4) {
      late_set_up();
      continue;
    }
    const auto read_then = broker.sessions()[session].bytes_read;
    // At the broker's rate this takes a quarter longer than the idle limit.
    ASSERT_TRUE(broker.wait_for([&](const auto& s) { return s[session].ended || s[session].bytes_read >= read_then + rate * 5 / 4 * limit.count() / 1000; }, 60s));
    EXPECT_FALSE(broker.sessions()[session].ended);
    EXPECT_EQ(logs.count(idle), idle_before);
    EXPECT_LT(logs.count(refusal), refused_before + kRefusable);  // the reading was held, not every request refused
    EXPECT_EQ(peer.requests().size(), forwarded_before + 2);
    peer.release(held);
    return;
  }
  FAIL() << "the set-up never came within the idle limit";
}

// A broker that reads nothing while it sends requests, and reads again only once it has sent them
// all: were they more than the sockets' buffers hold, it would block in its writes, and read again
// only once the tunnel had read them. The answers wait for it and hold the room, so requests find
// none; the tunnel reads every request all the same (refusing at once what it cannot hold) before
// the broker reads anything, not one at a time as a wait for room ends, and every request is
// answered exactly once, the tunnel kept.
TEST_F(TunnelBoundTest, ABrokerSendingWhileItsAnswersWaitHasEveryRequestReadAndAnsweredOnce) {
  const auto tunnel_socket = [&] { return connection_to(cloud.port()); };
  velk::testing::TempDir site;
  site.write("big.bin", std::string(1 << 20, 'b'));
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  velk::testing::BrokerScript stalled;
  stalled.read_limit = 64 * 1024;
  broker.script(stalled);
  broker.condense_texts([](std::string_view text) {
    const auto body = text.find(R"(,"bodyBase64")");
    return body == std::string_view::npos ? std::string(text) : std::string(text.substr(0, body)) + "}";
  });
  auto c = config(server->port());
  // A room of 4 MiB, which two of the answers fill, held whole as answers of unknown length are.
  c.timings.forwarding.process_room = std::make_shared<ProcessRoom>(4 << 20);
  c.timings.forwarding.streamed_above = SIZE_MAX;
  // A wait for room lasts longer than the test waits for the requests to be read.
  c.timings.forwarding.send_limit = 300s;
  c.timings.forwarding.request_limit = 300s;
  c.timings.idle_limit = 300s;
  handle_.emplace(start(c));
  const std::size_t session = broker.session_count() - 1;
  constexpr int kGets = 20;
  constexpr int kPosts = 10;
  // Less than the sockets' buffers hold, so the broker's writes never wait for the tunnel.
  const std::string body = daemon::foundation::base64_encode(std::string(256 << 10, 'u'));
  std::set<std::string> ids;
  for (int i = 0; i < kGets; ++i) {
    const std::string id = "g" + std::to_string(i);
    ASSERT_TRUE(broker.send_text(session, request_frame(id, "GET", "/big.bin"))) << id;
    ids.insert(id);
    if (i % 2 == 1) {
      const std::string post = "p" + std::to_string(i / 2);
      ASSERT_TRUE(broker.send_text(session, request_frame(post, "POST", "/upload", "", Json::object(), body))) << post;
      ids.insert(post);
    }
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kGets + kPosts));
  // The tunnel's end of the connection: nothing left in it unread.
  const int fd = tunnel_socket();
  ASSERT_GE(fd, 0);
  int unread = -1;
  EXPECT_TRUE(eventually([&] { return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0; }, 60s))
      << unread << " bytes unread";
  EXPECT_TRUE(logs.contains("tunnel request waits for room") || logs.contains("tunnel busy; refusing request"))
      << "no request found the room full";
  ASSERT_TRUE(broker.resume_reading(session));
  const auto answers = responses(session, ids.size(), 120s);
  std::map<std::string, int> answered;
  std::map<int, int> statuses;
  for (const auto& answer : answers) {
    ++answered[answer["requestId"].get<std::string>()];
    ++statuses[answer["statusCode"].get<int>()];
  }
  for (const auto& id : ids) EXPECT_EQ(answered[id], 1) << id;
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 405 || status == 503) << status << " x" << count;
    RecordProperty("status_" + std::to_string(status), count);
  }
  EXPECT_FALSE(broker.sessions()[session].ended);
  EXPECT_FALSE(handle_->is_finished());
}

// A peer that pings without reading is owed one pong however many pings it sends: the pong
// queued behind an answer it does not take stands for every later ping.
TEST_F(TunnelBoundTest, APeerThatPingsWithoutReadingIsOwedOnePong) {
  RawHttpPeer peer;
  stall_behind_a_large_answer(peer);
  const std::size_t session = open(peer.port());
  ASSERT_NO_FATAL_FAILURE(send_the_large_request(session));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(broker.send_text(session, R"({"type":"ping"})"));
  ASSERT_TRUE(broker.send_text(session, request_frame("marker", "GET", "/marker")));
  // Frames are handled in order: once the marker reached the local app, every ping was handled.
  ASSERT_TRUE(peer.wait_for_requests(2));
  ASSERT_TRUE(broker.resume_reading(session));
  const auto answers = responses(session, 2);
  ASSERT_EQ(answers.size(), 2u);
  const auto texts = broker.sessions()[session].texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), R"({"type":"pong"})"), 1);
}

}  // namespace
}  // namespace velk::tunnel
