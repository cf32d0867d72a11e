// Signed requests that meet a slow, silent, dropped or closed connection, or a redirect: the
// time limit, the transport failure each gives, and which redirects are followed.
#include "daemon/cloud/signed_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/cloud/signed_request_test_support.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/growing_limits.h"

namespace velk::daemon::cloud {
namespace {

using common::json::Value;
using testing::FakeCloud;
using testing::FakeCloudResponse;

using velk::testing::kTelemetryRoute;
using test_support::kTelemetryPath;
using test_support::SignedRequestTest;

TEST_F(SignedRequestTest, TimeLimitAfterTheStatusLineGivesTheEmptyBodyError) {
  // The limit covers the status line too: an attempt in which, by the fake's own record, a busy
  // host kept it from sending the status line within the first half of the limit proves nothing
  // and is made again. No attempt may give up before its limit.
  for (const auto limit : testing::growing_limits(std::chrono::seconds(1))) {
    config_.request_timeout = std::chrono::duration_cast<std::chrono::seconds>(limit);
    cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::stalled(200));
    const std::size_t heads_before = cloud_.heads_sent().size();
    const auto started = std::chrono::steady_clock::now();
    const auto result = post_telemetry();
    EXPECT_TRUE(testing::waited_at_least(started, limit));
    cloud_.release_stalls();
    if (testing::sent_late(cloud_.heads_sent(), heads_before, started, limit)) continue;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (CloudRequestError{"cloud request to " + url(kTelemetryPath) +
                                                     " returned HTTP 200 with an empty body; expected JSON",
                                                 200}));
    return;
  }
  FAIL() << "the fake never sent the status line within the first half of the limit";
}

TEST_F(SignedRequestTest, TimeLimitBeforeAnyAnswerIsATransportFailure) {
  config_.request_timeout = std::chrono::seconds(1);
  auto slow = FakeCloudResponse::json(200, "{}");
  slow.delay_before_headers = std::chrono::seconds(30);
  cloud_.script(std::string(kTelemetryRoute), slow);
  const auto started = std::chrono::steady_clock::now();
  const auto result = post_telemetry();
  EXPECT_TRUE(testing::waited_at_least(started, config_.request_timeout));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().status);
  EXPECT_TRUE(result.error().message.starts_with("cloud request to " + url(kTelemetryPath) + " failed: "))
      << result.error().message;
}

TEST_F(SignedRequestTest, ADroppedConnectionIsATransportFailure) {
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::dropped());
  const auto result = post_telemetry();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().status);
  EXPECT_TRUE(result.error().message.starts_with("cloud request to " + url(kTelemetryPath) + " failed: "))
      << result.error().message;
}

TEST_F(SignedRequestTest, AClosedPortIsATransportFailure) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: nothing answers on this port
  config_.api_base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto result = post_telemetry();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().status);
  EXPECT_TRUE(result.error().message.starts_with("cloud request to " + url(kTelemetryPath) + " failed: "))
      << result.error().message;
}

TEST_F(SignedRequestTest, RedirectsAreFollowedOnTheSameOriginOnly) {
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::redirect(307, "/moved/telemetry"));
  cloud_.script("POST /moved/telemetry", FakeCloudResponse::json(200, R"({"deviceId":"dev-1","queuedJobCount":1})"));
  const auto followed = post_telemetry();
  ASSERT_TRUE(followed) << followed.error().message;
  const auto moved = cloud_.requests_on("POST /moved/telemetry");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].body, R"({"load":1})");

  FakeCloud other;
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::redirect(302, other.base_url() + "/steal"));
  const auto refused = post_telemetry();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CloudRequestError{"cloud request to " + url(kTelemetryPath) +
                                                    " failed: redirect to another origin refused",
                                                std::nullopt}));
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(SignedRequestTest, SeeOtherAfterAPostContinuesAsABodilessGet) {
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::redirect(303, "/moved/result"));
  cloud_.script("GET /moved/result", FakeCloudResponse::json(200, R"({"deviceId":"dev-1","queuedJobCount":4})"));
  const auto result = post_telemetry();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->queuedJobCount, 4u);
  const auto moved = cloud_.requests_on("GET /moved/result");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].body.empty());
  EXPECT_FALSE(moved[0].header("Content-Type").has_value());
  EXPECT_FALSE(moved[0].header("Content-Length").has_value());
  // The device headers go along on the same origin.
  EXPECT_TRUE(moved[0].header("X-Velk-Device-Signature").has_value());
}

TEST_F(SignedRequestTest, AtMostFiveRedirectsAreFollowed) {
  cloud_.set_default("GET /loop", FakeCloudResponse::redirect(302, "/loop"));
  const auto result = signed_request_json<Value>(config_, "GET", "/loop", NoBody{}, credential_);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().status);
  EXPECT_EQ(cloud_.request_count("GET /loop"), 6u);
  EXPECT_TRUE(result.error().message.starts_with("cloud request to " + url("/loop") + " failed: "));
}

}  // namespace
}  // namespace velk::daemon::cloud
