// Large requests: a body or a head past what the local server serves gets its own answer, a header
// field past what the forwarding writes a 431, and a request past the tunnel's bound a 503 at once.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/foundation/base64.h"
#include "testing/raw_http_peer.h"
#include "testing/temp_dir.h"
#include "tunnel/local_server/local_app_server.h"
#include "tunnel/forwarding/request_forwarding_test_support.h"

namespace velk::tunnel {
namespace {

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

}  // namespace
}  // namespace velk::tunnel
