// A request forwarded through the tunnel to the local app and its answer relayed: headers filtered,
// bodies as sent however they end, failures answered with their status, redirects followed, answers
// in the order they finish, and bytes past an answer never taken for the next one.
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
#include "tunnel/forwarding/request_forwarding_test_support.h"

namespace velk::tunnel {
namespace {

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
