// Requests through the HTTP client against a fake cloud and raw peers: redirects by their policy,
// the answer cap on inflated bytes, the deadline over the whole exchange, failures without an
// answer, and headers sent as given with line breaks refused.
#include "daemon/foundation/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/http_client_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/growing_limits.h"
#include "testing/raw_http_peer.h"
#include "testing/scoped_env.h"

namespace velk::daemon::foundation {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeCloudResponse;
using Kind = HttpError::Kind;
using test::HttpClientTest;
using test::get;

std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: nothing answers on this port
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
}

TEST(RedirectRule, EachPolicy) {
  using P = RedirectPolicy;
  struct Case {
    std::string from, to;
    bool none, same_origin, upgrade;
  };
  const std::vector<Case> cases = {
      {.from = "http://127.0.0.1:11434/v1/models", .to = "http://127.0.0.1:11434/api/models", .none = false,
       .same_origin = true, .upgrade = true},
      {.from = "https://api.example.com/v1", .to = "HTTPS://API.example.com:443/v2", .none = false, .same_origin = true,
       .upgrade = true},
      {.from = "http://api.example.com/v1/models", .to = "https://api.example.com/v1/models", .none = false,
       .same_origin = false, .upgrade = true},
      {.from = "http://API.example.com/v1", .to = "https://api.example.com:8443/v1", .none = false,
       .same_origin = false, .upgrade = true},
      {.from = "https://api.example.com/v1/models", .to = "http://api.example.com/v1/models", .none = false,
       .same_origin = false, .upgrade = false},
      {.from = "https://api.example.com:8443/v1", .to = "http://api.example.com:8443/v1", .none = false,
       .same_origin = false, .upgrade = false},
      {.from = "https://api.example.com/v1/models", .to = "https://api.example.com:444/v1/models", .none = false,
       .same_origin = false, .upgrade = false},
      {.from = "https://api.example.com/v1/models", .to = "https://evil.example.com/v1/models", .none = false,
       .same_origin = false, .upgrade = false},
      {.from = "http://127.0.0.1:1/v1", .to = "http://127.0.0.1:2/v1", .none = false, .same_origin = false,
       .upgrade = false},
      {.from = "http://127.0.0.1/v1", .to = "https://localhost/v1", .none = false, .same_origin = false,
       .upgrade = false},
      {.from = "https://api.example.com/v1", .to = "ftp://api.example.com/v1", .none = false, .same_origin = false,
       .upgrade = false},
      {.from = "https://api.example.com/v1", .to = "file:///etc/passwd", .none = false, .same_origin = false,
       .upgrade = false},
      {.from = "https://api.example.com/v1", .to = "not a url", .none = false, .same_origin = false, .upgrade = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(redirect_allowed(P::None, c.from, c.to), c.none);
    EXPECT_EQ(redirect_allowed(P::SameOrigin, c.from, c.to), c.same_origin);
    EXPECT_EQ(redirect_allowed(P::SameHostHttpsUpgrade, c.from, c.to), c.upgrade);
  }
}

TEST_F(HttpClientTest, RedirectsFollowThePolicy) {
  FakeCloud other;
  other.set_verify_signatures(false);
  other.set_default("POST /landing", FakeCloudResponse::json(200, "elsewhere"));
  cloud_.set_default("POST /landing", FakeCloudResponse::json(200, "landed"));
  cloud_.set_default("POST /same", FakeCloudResponse::redirect(307, "/landing"));
  cloud_.set_default("POST /other", FakeCloudResponse::redirect(308, other.base_url() + "/landing"));
  struct Case {
    RedirectPolicy policy;
    std::string path;
    std::optional<std::uint16_t> status;  // none: the error below
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {.policy = RedirectPolicy::None, .path = "/same", .status = 307},
      {.policy = RedirectPolicy::SameOrigin, .path = "/same", .status = 200},
      {.policy = RedirectPolicy::SameHostHttpsUpgrade, .path = "/same", .status = 200},
      {.policy = RedirectPolicy::None, .path = "/other", .status = 308},
      {.policy = RedirectPolicy::SameOrigin, .path = "/other", .error = Kind::RedirectRefused},
      {.policy = RedirectPolicy::SameHostHttpsUpgrade, .path = "/other", .error = Kind::RedirectRefused},
  };
  const std::vector<HttpHeader> headers{{"X-Key", "k-1"}, {"Content-Type", "text/plain"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " policy " + std::to_string(static_cast<int>(c.policy)));
    cloud_.clear_requests();
    HttpRequest request = get(url(c.path));
    request.method = "POST";
    request.body = "payload";
    request.headers = headers;
    request.redirects = c.policy;
    auto response = http_request(request);
    if (c.error) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, *c.error);
      EXPECT_EQ(response.error().message, "redirect to another origin refused");
      continue;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.status, *c.status);
    if (*c.status == 200) {
      EXPECT_EQ(response->body, "landed");
      EXPECT_EQ(response->head.url, url("/landing"));
      // 307 keeps the method, the body and the headers.
      const auto landed = cloud_.requests_on("POST /landing");
      ASSERT_EQ(landed.size(), 1u);
      EXPECT_EQ(landed[0].body, "payload");
      EXPECT_EQ(landed[0].header("X-Key"), "k-1");
    } else {
      EXPECT_TRUE(response->head.field("location").has_value());
      EXPECT_TRUE(cloud_.requests_on("POST /landing").empty());
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpClientTest, AfterSeeOtherAPostContinuesAsABodilessGet) {
  cloud_.script("POST /form", FakeCloudResponse::redirect(303, "/result"));
  cloud_.script("GET /result", FakeCloudResponse::json(200, "done"));
  const std::vector<HttpHeader> headers{{"Content-Type", "application/json"}, {"X-Key", "k"}};
  HttpRequest request = get(url("/form"));
  request.method = "POST";
  request.body = "{}";
  request.headers = headers;
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "done");
  const auto moved = cloud_.requests_on("GET /result");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].body.empty());
  EXPECT_FALSE(moved[0].header("Content-Type").has_value());
  EXPECT_FALSE(moved[0].header("Content-Length").has_value());
  EXPECT_EQ(moved[0].header("X-Key"), "k");
}

TEST_F(HttpClientTest, AtMostFiveRedirects) {
  cloud_.set_default("GET /loop", FakeCloudResponse::redirect(302, "/loop"));
  auto response = http_request(get(url("/loop")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), (HttpError{Kind::TooManyRedirects, "too many redirects (more than 5)"}));
  EXPECT_EQ(cloud_.request_count("GET /loop"), 6u);
}

// A server that sends more than its answer's Content-Length, the surplus a whole answer of its own,
// behind an answer and behind a redirect: each answer is cut at its length, and no request, the
// redirect's next hop among them, is answered with the surplus. No connection serves twice, a
// redirect's hops neither: libcurl (7.88) drops a connection whose surplus came in the answer's
// last read, but takes one whose surplus came after it for the next request on it.
TEST(HttpClientPeerTest, BytesAServerSendsPastItsAnswerNeverAnswerAnotherRequest) {
  testing::RawHttpPeer server;
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";
  auto first = testing::RawHttpAnswer::make(200, {}, "first");
  first.surplus = smuggled;
  server.answer("/first", first);
  auto moved = testing::RawHttpAnswer::make(302, {{"Location", "/second"}}, "moved");
  moved.surplus = smuggled;
  server.answer("/moved", moved);
  server.answer("/second", testing::RawHttpAnswer::make(200, {}, "second"));
  server.answer("/moved-whole", testing::RawHttpAnswer::make(302, {{"Location", "/second"}}, "moved"));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::pair<std::string, std::string> asked[] = {
      {"/first", "first"}, {"/moved", "second"}, {"/second", "second"}, {"/moved-whole", "second"}, {"/first", "first"}};
  for (const auto& [path, body] : asked) {
    auto response = http_request(get(base + path));
    ASSERT_TRUE(response) << path << ": " << response.error().message;
    EXPECT_EQ(response->head.status, 200) << path;
    EXPECT_EQ(response->body, body) << path;
  }
  EXPECT_EQ(server.requests().size(), 7u);
  EXPECT_EQ(server.connection_count(), 7u);
}

TEST_F(HttpClientTest, TheCapCountsInflatedBodyBytes) {
  struct Case {
    std::string name;
    FakeCloudResponse answer;
    std::size_t cap;
    bool fits;
  };
  auto zipped = [](std::size_t bytes) {
    auto r = FakeCloudResponse::json(200, std::string(bytes, '0'));
    r.gzip = true;  // a few kilobytes on the wire
    return r;
  };
  const std::vector<Case> cases = {
      {.name = "at the cap", .answer = FakeCloudResponse::oversized(500, 1000), .cap = 1000, .fits = true},
      {.name = "one byte over", .answer = FakeCloudResponse::oversized(500, 1001), .cap = 1000, .fits = false},
      {.name = "default cap", .answer = FakeCloudResponse::oversized(200, kDefaultHttpAnswerCap),
       .cap = kDefaultHttpAnswerCap, .fits = true},
      {.name = "over the default cap", .answer = FakeCloudResponse::oversized(200, kDefaultHttpAnswerCap + 1),
       .cap = kDefaultHttpAnswerCap, .fits = false},
      {.name = "gzip within", .answer = zipped(2 * 1024 * 1024), .cap = kDefaultHttpAnswerCap, .fits = true},
      {.name = "gzip over", .answer = zipped(kDefaultHttpAnswerCap + 1), .cap = kDefaultHttpAnswerCap, .fits = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script("GET /body", c.answer);
    HttpRequest request = get(url("/body"));
    request.answer_cap = c.cap;
    auto response = http_request(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->head.status, c.answer.status);
    if (c.fits) {
      EXPECT_FALSE(response->body_error);
      const std::size_t size = c.answer.filler_body_bytes > 0 ? c.answer.filler_body_bytes : c.answer.body.size();
      EXPECT_EQ(response->body.size(), size);
    } else {
      EXPECT_EQ(response->body_error,
                (HttpError{Kind::TooLarge, "response body exceeds " + std::to_string(c.cap) + " bytes"}));
      EXPECT_TRUE(response->body.empty());
    }
  }
}

TEST_F(HttpClientTest, GzipIsAskedForAndInflated) {
  auto answer = FakeCloudResponse::json(200, std::string(100'000, 'a') + "end");
  answer.gzip = true;
  cloud_.script("GET /z", answer);
  auto response = http_request(get(url("/z")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, answer.body);
  EXPECT_EQ(cloud_.requests().back().header("Accept-Encoding"), "gzip");
}

TEST_F(HttpClientTest, TheDeadlineCoversTheWholeExchange) {
  // Before the head: no answer.
  auto slow = FakeCloudResponse::json(200, "{}");
  slow.delay_before_headers = 30s;
  cloud_.script("GET /slow", slow);
  HttpRequest request = get(url("/slow"));
  request.timeout = 500ms;
  const auto asked = std::chrono::steady_clock::now();
  auto before = http_request(request);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, Kind::Timeout);
  EXPECT_TRUE(velk::testing::waited_at_least(asked, request.timeout));

  // After the head: the answer, with its body failing. A head that a busy host kept the fake from
  // sending within the first half of the limit is the set-up running late, made again under a
  // longer limit.
  request.url = url("/stall");
  for (const auto limit : velk::testing::growing_limits(500ms)) {
    cloud_.script("GET /stall", FakeCloudResponse::stalled(201));
    request.timeout = limit;
    const std::size_t heads = cloud_.heads_sent().size();
    const auto started = std::chrono::steady_clock::now();
    auto after = http_request(request);
    EXPECT_TRUE(velk::testing::waited_at_least(started, limit));
    cloud_.release_stalls();
    if (velk::testing::sent_late(cloud_.heads_sent(), heads, started, limit)) continue;
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->head.status, 201);
    ASSERT_TRUE(after->body_error);
    EXPECT_EQ(after->body_error->kind, Kind::Timeout);
    return;
  }
  FAIL() << "the fake never sent the head within the first half of the limit";
}

TEST_F(HttpClientTest, FailuresWithoutAnAnswer) {
  cloud_.script("GET /drop", FakeCloudResponse::dropped());
  for (const std::string& target : {closed_port_url(), url("/drop"), std::string("file:///etc/hostname"),
                                    std::string("http://[::1")}) {
    SCOPED_TRACE(target);
    auto response = http_request(get(target));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::Transport);
    EXPECT_FALSE(response.error().message.empty());
  }
}

TEST_F(HttpClientTest, HeadersGoAsGivenAndLineBreaksAreRefused) {
  // Proxies named in the environment are not used.
  testing::ScopedEnv env;
  env.set("http_proxy", closed_port_url()).set("HTTP_PROXY", closed_port_url()).set("ALL_PROXY", closed_port_url());
  const std::vector<HttpHeader> headers{
      {"Accept", "application/json"}, {"X-Blank", ""}, {"X-Padded", " v "}, {"User-Agent", "velk-daemon/0.1.0"}};
  const std::string body(2 * 1024 * 1024, 'b');
  HttpRequest request = get(url("/h"));
  request.method = "PUT";
  request.body = body;
  request.headers = headers;
  auto response = http_request(request);
  ASSERT_TRUE(response) << response.error().message;
  const auto seen = cloud_.requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body.size(), 2u * 1024 * 1024);
  EXPECT_NE(seen.raw_head.find("\r\nAccept: application/json\r\nX-Blank:\r\nX-Padded:  v \r\n"
                               "User-Agent: velk-daemon/0.1.0\r\n"),
            std::string::npos)
      << seen.raw_head;
  EXPECT_FALSE(seen.header("Expect").has_value());

  cloud_.clear_requests();
  for (const std::string& value : {std::string("C\r\nX-Injected: yes"), std::string("C\nX-Injected: yes"),
                                   std::string("C\rX"), std::string("C\0X", 3)}) {
    const std::vector<HttpHeader> bad{{"Accept", "*/*"}, {"X-Velk-Device-Credential", value}};
    request.headers = bad;
    auto refused = http_request(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (HttpError{Kind::Refused, "the X-Velk-Device-Credential header holds a control character"}));
  }
  const std::vector<HttpHeader> bad_name{{"X-A\r\nX-Injected", "yes"}};
  request.headers = bad_name;
  auto refused = http_request(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace velk::daemon::foundation
