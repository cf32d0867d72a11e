#include "tunnel/forwarding/request_forwarding.h"

#include <random>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/growing_limits.h"
#include "testing/gzip.h"
#include "testing/nginx_server.h"
#include "testing/raw_http_peer.h"
#include "testing/tcp_table.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/connection/broker_test_support.h"

namespace velk::tunnel {
namespace {

using velk::testing::RawHttpAnswer;
using velk::testing::RawHttpPeer;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(HeaderFilters, HopByHopNamesAreNeverForwardedOrRelayed) {
  const std::pair<const char*, bool> inbound[] = {
      {"host", true},  {"Host", true},       {"HOST", true},           {"connection", true},
      {"Keep-Alive", true}, {"proxy-authenticate", true}, {"Proxy-Authorization", true}, {"TE", true},
      {"trailer", true}, {"Transfer-Encoding", true}, {"upgrade", true}, {"content-type", false},
      {"", false},     {"hosts", false},     {"x-host", false},
  };
  for (const auto& [name, skipped] : inbound) EXPECT_EQ(should_skip_inbound_header(name), skipped) << name;
  const std::pair<const char*, bool> outbound[] = {
      {"host", false},       {"connection", true}, {"keep-alive", true}, {"proxy-authenticate", true},
      {"proxy-authorization", true}, {"te", true}, {"trailer", true}, {"transfer-encoding", true},
      {"upgrade", true},     {"Connection", false}, {"content-length", false}, {"set-cookie", false},
  };
  for (const auto& [name, skipped] : outbound) EXPECT_EQ(should_skip_outbound_header(name), skipped) << name;
}

std::string decoded_body(const Json& response) {
  if (!response.contains("bodyBase64")) return "";
  auto body = daemon::foundation::base64_decode(response["bodyBase64"].get<std::string>());
  EXPECT_TRUE(body);
  return body ? *body : "";
}

// Forwarding through the whole tunnel: the broker sends "http.request" frames and collects the
// "http.response" frames.
class ForwardingTest : public TunnelTest {
 protected:
  TunnelHandle open(std::uint16_t local_port, TunnelTimings timings = quiet_timings()) {
    auto c = config(local_port);
    c.timings = timings;
    auto handle = start(c);
    sessions_ = broker.session_count();
    return handle;
  }

  // Sends the frames on the newest session and returns the answers by request id.
  std::map<std::string, Json> exchange(const std::vector<std::string>& frames, std::size_t answers,
                                       std::chrono::milliseconds timeout = 20s) {
    const std::size_t session = sessions_ - 1;
    const std::size_t before = responses(session, 0).size();
    for (const auto& f : frames) EXPECT_TRUE(broker.send_text(session, f));
    std::map<std::string, Json> out;
    for (auto& r : responses(session, before + answers, timeout)) out[r["requestId"].get<std::string>()] = r;
    EXPECT_EQ(out.size(), before + answers);
    return out;
  }

  // A tunnel whose broker stops reading after its first bytes, with `answer_bytes` of room and one
  // request forwarded at a time: a request for `big` has its large answer read first, and its
  // frame, which the broker never takes, holds that room. A later request reaches the local server
  // only once the one before it was read whole, so its "request_id=" line shows that every earlier
  // one got room while the large answer held its own.
  // A short `send_limit` bounds the wait for that answer's head too, which is then not waited for.
  TunnelHandle open_behind_a_large_answer(std::uint16_t local_port, std::size_t answer_bytes, const std::string& big,
                                          std::chrono::milliseconds send_limit = 60s, const std::string& id = "big") {
    velk::testing::BrokerScript stalled;
    stalled.read_limit = 64 * 1024;
    broker.script(stalled);
    auto timings = quiet_timings();
    timings.forwarding.send_limit = send_limit;
    timings.forwarding.answer_bytes = answer_bytes;
    timings.forwarding.requests_at_once = 1;
    // Its large answers held whole, as the rules under test meet them (of unknown length, or where
    // nothing streams).
    timings.forwarding.streamed_above = SIZE_MAX;
    auto handle = open(local_port, timings);
    EXPECT_TRUE(broker.send_text(sessions_ - 1, request_frame(id, "GET", big)));
    if (send_limit >= 60s) {
      EXPECT_TRUE(eventually([&] { return logs.contains(head_line(id)); }));
    }
    return handle;
  }

  static std::string head_line(const std::string& id) { return "request_id=" + id + " path="; }

  // The large answer's frame never went out: the room it holds was held throughout.
  void expect_large_answer_still_held(const std::string& id = "big") const {
    // Its frame may go out after the small answers that came later: the broker stops reading then.
    EXPECT_TRUE(broker.wait_for([&](const auto& s) { return s.size() == sessions_ && s.back().reading_stopped; }, 60s));
    const auto sessions = broker.sessions();
    ASSERT_EQ(sessions.size(), sessions_);
    for (const auto& text : sessions.back().texts()) EXPECT_EQ(text.find("\"requestId\":\"" + id + "\""), std::string::npos);
  }

  std::size_t sessions_ = 0;
};

void expect_error_answer(const Json& answer, int status, const std::string& message) {
  EXPECT_EQ(answer["statusCode"], status) << answer.dump();
  EXPECT_EQ(answer["headers"], Json({{"content-type", "text/plain"}})) << answer.dump();
  EXPECT_EQ(decoded_body(answer), message);
}

TEST_F(ForwardingTest, NginxFileComesBackByteExactWithFilteredHeaders) {
  velk::testing::TempDir site;
  std::string bytes(200'000, '\0');
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  site.write("file.bin", bytes);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  site.write("notes.txt", text);
  velk::testing::NginxServer nginx(site.path());
  auto handle = open(nginx.port());

  auto answers = exchange({request_frame("file", "GET", "/file.bin"),
                           request_frame("gz", "GET", "/notes.txt", "", {{"Accept-Encoding", {"gzip"}}}),
                           request_frame("missing", "GET", "/nope")},
                          3);
  const auto& file = answers["file"];
  EXPECT_EQ(file["statusCode"], 200);
  EXPECT_EQ(decoded_body(file), bytes);
  EXPECT_EQ(file["headers"]["content-length"], std::to_string(bytes.size()));
  EXPECT_FALSE(file["headers"].contains("connection"));
  EXPECT_FALSE(file["headers"].contains("transfer-encoding"));

  const auto& gz = answers["gz"];
  EXPECT_EQ(gz["statusCode"], 200);
  EXPECT_EQ(gz["headers"]["content-encoding"], "gzip");
  EXPECT_FALSE(gz["headers"].contains("transfer-encoding"));  // nginx sent it chunked
  EXPECT_EQ(velk::testing::gzip_decompress(decoded_body(gz)), text);

  EXPECT_EQ(answers["missing"]["statusCode"], 404);
  EXPECT_TRUE(logs.contains("proxied tunnel request to local app request_id=file path=/file.bin status=200"));
}

TEST_F(ForwardingTest, FullRequestArrivesNormalisedWithItsBody) {
  RawHttpPeer peer;
  auto handle = open(peer.port());
  const Json headers = {{"Host", {"cloud.example"}},
                        {"CONNECTION", {"keep-alive"}},
                        {"Transfer-Encoding", {"chunked"}},
                        {"te", {"trailers"}},
                        {"X-Two", {"one", "two"}},
                        {"Content-Type", {"text/plain"}}};
  auto answers =
      exchange({request_frame("full", "POST", "/a/../b c", "??x=1", headers, daemon::foundation::base64_encode("hello body"))},
               1);
  EXPECT_EQ(answers["full"]["statusCode"], 200);
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto request = peer.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/b%20c?x=1");
  EXPECT_EQ(request.header_values("host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(peer.port())}));
  EXPECT_EQ(request.header_values("x-two"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(request.header_values("accept"), (std::vector<std::string>{"*/*"}));
  EXPECT_EQ(request.header_values("content-type"), (std::vector<std::string>{"text/plain"}));
  EXPECT_TRUE(request.header_values("connection").empty());
  EXPECT_TRUE(request.header_values("transfer-encoding").empty());
  EXPECT_TRUE(request.header_values("te").empty());
  EXPECT_EQ(request.header_values("content-length"), (std::vector<std::string>{"10"}));
  EXPECT_EQ(request.body, "hello body");
  EXPECT_NE(request.raw.find("\r\naccept: */*\r\n"), std::string::npos) << request.raw;
}

TEST_F(ForwardingTest, FailureRowsAnswerWithTheirStatusAndText) {
  RawHttpPeer peer;
  peer.answer("/exact", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kResponseCap});
  peer.answer("/over", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = kResponseCap + 1});
  peer.answer("/cookies", RawHttpAnswer::make(200,
                                              {{"Set-Cookie", "a=1"},
                                               {"Set-Cookie", "b=2"},
                                               {"X-Latin", "caf\xe9"},
                                               {"X-Plain", "ok\tvalue"},
                                               {"Connection", "keep-alive"}},
                                              ""));
  auto handle = open(peer.port());
  auto answers = exchange(
      {request_frame("method", "", "/"), request_frame("space", "GE T", "/"),
       request_frame("unpadded", "POST", "/", "", Json::object(), "aGVsbG8"),
       request_frame("linefeed", "GET", "/", "", {{"x-bad", {"a\nb"}}}),
       request_frame("length", "POST", "/", "", {{"content-length", {"99"}}}, "aGk="),
       request_frame("exact", "GET", "/exact"), request_frame("over", "GET", "/over"),
       request_frame("cookies", "GET", "/cookies"), request_frame("lower", "get", "/lower"),
       request_frame("empty", "PUT", "/empty", "", Json::object(), "")},
      10);
  expect_error_answer(answers["method"], 502, "velk tunnel: invalid HTTP method");
  expect_error_answer(answers["space"], 502, "velk tunnel: invalid HTTP method");
  expect_error_answer(answers["unpadded"], 502, "velk tunnel: invalid request body");
  expect_error_answer(answers["linefeed"], 502, "velk tunnel: failed to build local request");
  expect_error_answer(answers["length"], 502, "velk tunnel: failed to build local request");
  EXPECT_EQ(answers["exact"]["statusCode"], 200);
  EXPECT_EQ(decoded_body(answers["exact"]).size(), kResponseCap);
  expect_error_answer(answers["over"], 502, "velk tunnel: local response too large");
  EXPECT_EQ(answers["cookies"]["headers"],
            Json({{"set-cookie", "b=2"}, {"x-plain", "ok\tvalue"}, {"content-length", "0"}}));
  EXPECT_FALSE(answers["cookies"].contains("bodyBase64"));
  EXPECT_EQ(answers["lower"]["statusCode"], 200);

  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: rejecting tunnel request with invalid base64 body error="));
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: failed to build local request error="));
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: local app response exceeds tunnel cap size=8388609"));
  EXPECT_TRUE(logs.contains("proxied tunnel request to local app request_id=over path=/over status=200"));
  std::vector<std::string> methods;
  for (const auto& r : peer.requests()) methods.push_back(r.method + " " + r.target);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "get /lower"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "PUT /empty"), 1);
  for (const auto& r : peer.requests()) {
    if (r.target == "/empty") {
      EXPECT_EQ(r.header_values("content-length"), (std::vector<std::string>{"0"}));
    }
    if (r.target == "/exact") {
      EXPECT_TRUE(r.header_values("content-length").empty());
    }
  }
}

// However the local answer's body ends (its stated length, chunks, the connection's end), it is
// relayed as sent; one that stops short of its stated length is the read failure.
TEST_F(ForwardingTest, EveryKindOfBodyEndIsRelayedOrAnswered) {
  RawHttpPeer peer;
  const auto raw = [](std::string head, std::string body) {
    return RawHttpAnswer{.head = std::move(head), .body = std::move(body), .content_length = false};
  };
  peer.answer("/short", raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", "short"));
  peer.answer("/chunked", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  peer.answer("/to-the-end", raw("HTTP/1.1 200 OK\r\nConnection: close\r\n", "until the end"));
  peer.answer("/empty", RawHttpAnswer::make(200, {{"X-Kind", "none"}}, ""));
  peer.answer("/large", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .filler_body_bytes = 3 * 1024 * 1024 + 1});
  auto handle = open(peer.port());
  auto answers = exchange({request_frame("short", "GET", "/short"), request_frame("chunked", "GET", "/chunked"),
                           request_frame("to-the-end", "GET", "/to-the-end"), request_frame("empty", "GET", "/empty"),
                           request_frame("large", "GET", "/large")},
                          5);
  expect_error_answer(answers["short"], 502, "velk tunnel: failed to read local response");
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: failed to read local app response body error="));
  EXPECT_EQ(answers["chunked"]["statusCode"], 200);
  EXPECT_EQ(decoded_body(answers["chunked"]), "hello world");
  EXPECT_EQ(decoded_body(answers["to-the-end"]), "until the end");
  EXPECT_EQ(answers["empty"]["headers"], Json({{"x-kind", "none"}, {"content-length", "0"}}));
  EXPECT_FALSE(answers["empty"].contains("bodyBase64"));
  EXPECT_EQ(decoded_body(answers["large"]), std::string(3 * 1024 * 1024 + 1, 'x'));
}

TEST_F(ForwardingTest, UnreachableAndSilentLocalAppsAnswer502Or504) {
  RawHttpPeer peer;
  peer.answer("/never", RawHttpAnswer{.never = true});
  // The app never answers, so only a limit can end each request, and the answer is the same
  // whether or not a busy host let the request reach the app first; each case leaves the other
  // limit far off.
  struct Case {
    const char* id;
    bool own_limit;  // the client's own limit for the whole request, else the wait for the head
    int status;
    const char* text;
  };
  constexpr auto kLimit = 2s;
  for (const Case c : {Case{"never", true, 502, "velk tunnel: local app unreachable"},
                       Case{"late", false, 504, "velk tunnel: local app timeout"}}) {
    SCOPED_TRACE(c.id);
    auto timings = quiet_timings();
    timings.forwarding.request_limit = c.own_limit ? std::chrono::milliseconds(kLimit) : 600s;
    timings.forwarding.send_limit = c.own_limit ? 600s : std::chrono::milliseconds(kLimit);
    auto tunnel = open(peer.port(), timings);
    const auto started = std::chrono::steady_clock::now();
    auto answers = exchange({request_frame(c.id, "GET", "/never")}, 1, kLimit + 20s);
    EXPECT_TRUE(velk::testing::waited_at_least(started, kLimit));
    expect_error_answer(answers[c.id], c.status, c.text);
  }
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: local app fetch timed out"));

  const std::uint16_t closed_port = [] {
    RawHttpPeer gone;
    return gone.port();
  }();
  auto refused = open(closed_port);
  auto answers = exchange({request_frame("refused", "GET", "/")}, 1);
  expect_error_answer(answers["refused"], 502, "velk tunnel: local app unreachable");
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: local app fetch failed error="));
  EXPECT_TRUE(logs.contains("elapsed_ms="));
}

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

// The local server refuses a POST before reading its body; however large the body, the answer
// relayed is its 405, not a failed send.
TEST_F(ForwardingTest, LargePostsAreAnsweredWithTheLocalServers405) {
  velk::testing::TempDir site;
  site.write("index.html", "<p>hi</p>");
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  auto handle = open(server->port());
  std::vector<std::string> frames;
  for (const std::size_t mib : {1, 8, 40}) {
    const std::string body(mib * 1024 * 1024, 'p');
    frames.push_back(request_frame("post" + std::to_string(mib), "POST", "/upload", "",
                                   {{"Content-Type", {"application/octet-stream"}}},
                                   daemon::foundation::base64_encode(body)));
  }
  auto answers = exchange(frames, 3);
  for (const char* id : {"post1", "post8", "post40"}) {
    EXPECT_EQ(answers[id]["statusCode"], 405) << id << ": " << answers[id].dump().substr(0, 300);
    EXPECT_EQ(answers[id]["headers"].value("allow", ""), "GET, HEAD") << id;
  }
}

// A large cookie reaches the local server and is served, beside a long query too, on a kept
// connection as on a new one; a head past what it serves comes back as its 431, not as the
// tunnel's 502.
TEST_F(ForwardingTest, LargeHeadsAreServedOrGetTheLocalServers431) {
  velk::testing::TempDir site;
  site.write("index.html", "<p>hi</p>");
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  auto handle = open(server->port());
  const auto cookie = [](std::size_t bytes) { return Json{{"Cookie", {std::string(bytes, 'c')}}}; };
  const std::string query(12 * 1024, 'q');
  // One at a time, so that each after the first comes on the kept connection.
  exchange({request_frame("first", "GET", "/")}, 1);
  exchange({request_frame("12k-query-12k-cookie", "GET", "/", query, cookie(12 * 1024))}, 1);
  auto answers = exchange({request_frame("9k", "GET", "/", "", cookie(9 * 1024)),
                           request_frame("17k", "GET", "/", "", cookie(17 * 1024))},
                          2);
  EXPECT_EQ(answers["12k-query-12k-cookie"]["statusCode"], 200)
      << answers["12k-query-12k-cookie"].dump().substr(0, 300);
  EXPECT_EQ(answers["9k"]["statusCode"], 200) << answers["9k"].dump().substr(0, 300);
  EXPECT_EQ(decoded_body(answers["9k"]), "<p>hi</p>");
  EXPECT_EQ(answers["17k"]["statusCode"], 431) << answers["17k"].dump().substr(0, 300);
  EXPECT_EQ(answers["17k"]["headers"].value("content-type", ""), "text/plain; charset=utf-8");
  EXPECT_EQ(decoded_body(answers["17k"]), "request header fields larger than 16 KiB\n");
}

// A header field longer than the forwarding can write (64 KiB less its CRLF) is refused with a
// 431 that names the head, as the local server refuses one past what it serves, not with the
// "unreachable" 502; one at that length reaches the local server, which gives its own 431.
TEST_F(ForwardingTest, AHeaderFieldTooLargeToForwardGetsA431) {
  velk::testing::TempDir site;
  site.write("index.html", "<p>hi</p>");
  auto server = start_local_app_server(runtime, site.path(), 0);
  ASSERT_TRUE(server) << server.error().to_string();
  auto handle = open(server->port());
  struct Case {
    const char* id;
    std::size_t cookie;
    const char* body;
  };
  const Case cases[] = {
      {"40-mib", 40 << 20, "velk tunnel: request header field larger than 64 KiB"},
      {"one-past", 64 * 1024 - 2, "velk tunnel: request header field larger than 64 KiB"},
      {"at-the-limit", 64 * 1024 - 3, "request header fields larger than 16 KiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answers = exchange({request_frame(c.id, "GET", "/", "", Json{{"Cookie", {std::string(c.cookie, 'c')}}})}, 1);
    EXPECT_EQ(answers[c.id]["statusCode"], 431) << answers[c.id].dump().substr(0, 300);
    EXPECT_EQ(decoded_body(answers[c.id]), c.body);
  }
}

// The requests a tunnel holds are bounded whole: while one request holds its room (its answer is
// held back), a request that would pass the bound, by its body, a header or its query, is answered
// at once, unread, as the tunnel being busy (503), and the bound is free again once the first is
// answered.
TEST_F(ForwardingTest, RequestsPastTheTunnelsBoundAreAnsweredAtOnce) {
  struct Case {
    const char* name;
    // A request of about `size` bytes, most of them in the part the case is about.
    std::function<std::string(const std::string& id, const std::string& path, std::size_t size)> frame;
  };
  const Case cases[] = {
      {"body",
       [](const std::string& id, const std::string& path, std::size_t size) {
         return request_frame(id, "POST", path, "", Json::object(),
                              daemon::foundation::base64_encode(std::string(size, 'q')));
       }},
      {"headers",
       [](const std::string& id, const std::string& path, std::size_t size) {
         // Values of 32 KiB: a client takes no field much longer.
         Json headers = Json::object();
         for (std::size_t i = 0; i * 32 * 1024 < size; ++i) {
           headers["X-Part-" + std::to_string(i)] = {std::string(32 * 1024, 'h')};
         }
         return request_frame(id, "GET", path, "", headers);
       }},
      {"query",
       [](const std::string& id, const std::string& path, std::size_t size) {
         return request_frame(id, "GET", path, "q=" + std::string(size, 'y'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer;
    peer.answer("/held", RawHttpAnswer{.head = "HTTP/1.1 201 Created\r\n", .held = true});
    auto timings = quiet_timings();
    timings.forwarding.request_bytes = 1024 * 1024;
    auto handle = open(peer.port(), timings);
    const std::size_t session = sessions_ - 1;
    ASSERT_TRUE(broker.send_text(session, c.frame("held", "/held", 600 * 1024)));
    ASSERT_TRUE(peer.wait_for_requests(1));
    logs.clear();
    auto answers = exchange({c.frame("over", "/other", 600 * 1024), c.frame("small", "/other", 100 * 1024)}, 2);
    expect_error_answer(answers["over"], 503, "velk tunnel: tunnel busy");
    EXPECT_EQ(answers["small"]["statusCode"], 200);
    EXPECT_TRUE(logs.contains("tunnel busy; refusing request request_id=over cost=6")) << logs.text().substr(0, 2000);
    EXPECT_TRUE(logs.contains(" limit=1048576")) << logs.text().substr(0, 2000);
    EXPECT_EQ(peer.requests().size(), 2u);  // the refused one never reached the local app
    peer.release("/held");
    ASSERT_EQ(responses(session, 3).size(), 3u);
    answers = exchange({c.frame("after", "/other", 600 * 1024)}, 1);
    EXPECT_EQ(answers["held"]["statusCode"], 201);
    EXPECT_EQ(answers["after"]["statusCode"], 200);
  }
}

TEST_F(ForwardingTest, AnswersGoOutAsTheyFinishEachWithItsOwnId) {
  RawHttpPeer peer;
  peer.answer("/slow", RawHttpAnswer{.head = "HTTP/1.1 200 OK\r\n", .body = "slow", .held = true});
  peer.answer("/fast", RawHttpAnswer::make(200, {}, "fast"));
  auto handle = open(peer.port());
  const std::size_t session = broker.session_count() - 1;
  ASSERT_TRUE(broker.send_text(session, request_frame("s", "GET", "/slow")));
  ASSERT_TRUE(peer.wait_for_requests(1));
  ASSERT_TRUE(broker.send_text(session, request_frame("f", "GET", "/fast")));
  ASSERT_EQ(responses(session, 1).size(), 1u);
  peer.release("/slow");
  const auto answers = responses(session, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["requestId"], "f");
  EXPECT_EQ(decoded_body(answers[0]), "fast");
  EXPECT_EQ(answers[1]["requestId"], "s");
  EXPECT_EQ(decoded_body(answers[1]), "slow");
}

TEST_F(ForwardingTest, ManyLargeAnswersInFlightOnReusedBuffersEachComeBackWhole) {
  // Answers of different sizes and bytes, many in flight at once and in waves, so that frame
  // buffers are handed on from written answers to new ones while others still wait to be sent.
  velk::testing::TempDir site;
  std::vector<std::string> files;
  std::mt19937 random(11);
  for (int i = 0; i < 8; ++i) {
    std::string bytes(70'000 + static_cast<std::size_t>(i) * 17'000, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    site.write("f" + std::to_string(i) + ".bin", bytes);
    files.push_back(std::move(bytes));
  }
  velk::testing::NginxServer nginx(site.path());
  auto handle = open(nginx.port());
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::string> frames;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::size_t file = (k * 5 + static_cast<std::size_t>(wave)) % files.size();
      frames.push_back(request_frame("w" + std::to_string(wave) + "-" + std::to_string(k) + "-" + std::to_string(file),
                                     "GET", "/f" + std::to_string(file) + ".bin"));
    }
    const auto answers = exchange(frames, frames.size());
    for (const auto& [id, answer] : answers) {
      if (!id.starts_with("w" + std::to_string(wave) + "-")) continue;
      const std::size_t file = std::stoul(id.substr(id.rfind('-') + 1));
      ASSERT_EQ(answer["statusCode"], 200) << id;
      ASSERT_TRUE(decoded_body(answer) == files[file]) << id << " came back altered";
    }
  }
}

TEST_F(ForwardingTest, RedirectsAreFollowedUpToTenOnOnePooledConnection) {
  RawHttpPeer peer;
  for (int i = 0; i < 11; ++i) {
    peer.answer("/r" + std::to_string(i),
                RawHttpAnswer::make(i == 0 ? 303 : 302, {{"Location", "/r" + std::to_string(i + 1)}}, "moved"));
  }
  peer.answer("/r11", RawHttpAnswer::make(200, {}, "landed"));
  auto handle = open(peer.port());
  auto answers = exchange({request_frame("ten", "POST", "/r1", "", {{"content-type", {"text/plain"}}}, "aGk=")}, 1);
  EXPECT_EQ(answers["ten"]["statusCode"], 200);
  EXPECT_EQ(decoded_body(answers["ten"]), "landed");
  answers = exchange({request_frame("eleven", "GET", "/r0")}, 1);
  expect_error_answer(answers["eleven"], 502, "velk tunnel: local app unreachable");
  EXPECT_TRUE(logs.contains("too many redirects"));
  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 2u);
  // After a 302 the POST goes on as a GET without its body.
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "hi");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/r2");
  EXPECT_TRUE(requests[1].body.empty());
  EXPECT_TRUE(requests[1].header_values("content-type").empty());
  EXPECT_EQ(requests.size(), 11u + 11u);
  EXPECT_EQ(peer.connection_count(), 1u);
}

// The bytes that the tunnel's connection to `port` holds unread.
std::size_t unread_from(std::uint16_t port) {
  std::size_t unread = 0;
  for (const auto& row : velk::testing::tcp_sockets()) {
    if (row.remote_port == port && row.state == velk::testing::kTcpEstablished) unread += row.rx_queue;
  }
  return unread;
}

// A local app that sends more than its answer's Content-Length, the surplus a whole answer of its
// own: the answer is cut at its length, and the connection, on which the surplus would answer the
// next request, is closed (and that logged once) before it serves again: the next request gets its
// own answer on a new connection. The surplus comes right behind a held answer's body or a streamed
// one's, or only once the answer has gone.
TEST_F(ForwardingTest, BytesALocalAppSendsPastItsAnswerNeverAnswerTheNextRequest) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";
  constexpr std::string_view kWarning = "local app sent bytes past the end of its answer";
  struct Case {
    const char* name;
    std::size_t body;
    bool surplus_later;
  };
  const Case cases[] = {{"held, behind its body", 100 * 1024, false},
                        {"held, once it went", 5, true},
                        {"streamed, behind its body", kStreamedAnswerAbove + 1024, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer app;
    auto first = RawHttpAnswer::make(200, {{"Content-Type", "text/plain"}}, std::string(c.body, 'f'));
    first.surplus = smuggled;
    first.surplus_held = c.surplus_later;
    app.answer("/first", first);
    app.answer("/second", RawHttpAnswer::make(200, {{"Content-Type", "text/plain"}}, "own answer"));
    auto handle = open(app.port());
    const std::size_t warned = logs.count(kWarning);
    auto answers = exchange({request_frame("1", "GET", "/first")}, 1);
    EXPECT_EQ(answers["1"]["statusCode"], 200);
    EXPECT_TRUE(decoded_body(answers["1"]) == std::string(c.body, 'f'));
    if (c.surplus_later) app.release("/first");
    // The set-up: the surplus waits in the tunnel's connection when the next request comes.
    ASSERT_TRUE(eventually([&] { return unread_from(app.port()) > 0; }));
    answers = exchange({request_frame("2", "GET", "/second")}, 1);
    EXPECT_EQ(answers["2"]["statusCode"], 200);
    EXPECT_EQ(decoded_body(answers["2"]), "own answer");
    EXPECT_EQ(app.connection_count(), 2u);
    EXPECT_EQ(logs.count(kWarning) - warned, 1u);
  }
}

TEST_F(ForwardingTest, PingFramesArePongedAndMalformedRequestsDropped) {
  RawHttpPeer peer;
  auto handle = open(peer.port());
  const std::size_t session = broker.session_count() - 1;
  ASSERT_TRUE(broker.send_text(session, R"({"type":"http.request","method":"GET","path":"/","query":"","headers":{},"bodyLength":0})"));
  ASSERT_TRUE(broker.send_text(session, "{\"type\":\"ping\"}"));
  ASSERT_TRUE(broker.send_text(session, "not json"));
  ASSERT_TRUE(broker.send_text(session, "{\"type\":\"pong\"}"));
  ASSERT_TRUE(broker.send_text(session, "{\"type\":\"ping\",\"n\":2}"));
  ASSERT_TRUE(broker.wait_for([&](const auto& s) {
    const auto texts = s[session].texts();
    return std::count(texts.begin(), texts.end(), R"({"type":"pong"})") == 2;
  }));
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: ignoring malformed http.request envelope error=missing field `requestId`"));
  EXPECT_TRUE(logs.contains("WARN velk_tunnel::tunnel_client: ignoring unparseable tunnel frame error="));
  EXPECT_TRUE(logs.contains("DEBUG velk_tunnel::tunnel_client: tunnel pong received"));
  EXPECT_TRUE(responses(session, 0).empty());
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace velk::tunnel
