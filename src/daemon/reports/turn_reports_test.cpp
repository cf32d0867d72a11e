#include "daemon/reports/turn_reports.h"

#include <gtest/gtest.h>

#include "testing/fake_cloud.h"

namespace velk::daemon::reports {
namespace {

using testing::FakeCloud;
using testing::FakeCloudResponse;

constexpr std::string_view kChunkRoute = "POST /api/v1/devices/{}/gateway-turns/{}/chunks";
constexpr std::string_view kCompleteRoute = "POST /api/v1/devices/{}/gateway-turns/{}/complete";

class TurnReportsTest : public ::testing::Test {
 protected:
  TurnReportsTest() {
    credential_ = cloud_.issue_credential();
    config_.api_base_url = cloud_.base_url();
    config_.request_timeout = std::chrono::seconds(5);
  }
  FakeCloud cloud_;
  std::string credential_;
  foundation::CloudSyncConfig config_;
};

TEST_F(TurnReportsTest, ChunkAndCompletionGoToTheTurnsPaths) {
  ASSERT_TRUE(post_gateway_turn_chunk(config_, "dev-1", "turn-2", {"Hel", 0, false}, credential_));
  ASSERT_TRUE(complete_gateway_turn(config_, "dev-1", "turn-2", {"Hello", true, {}, std::nullopt, std::nullopt, {}},
                                    credential_));
  const auto chunks = cloud_.requests_on(kChunkRoute);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].path, "/api/v1/devices/dev-1/gateway-turns/turn-2/chunks");
  EXPECT_EQ(chunks[0].body, R"({"content":"Hel","sequence":0,"isFinal":false})");
  EXPECT_EQ(chunks[0].header("Content-Type"), "application/json");
  EXPECT_EQ(chunks[0].signature_valid, std::optional<bool>(true));
  const auto completions = cloud_.requests_on(kCompleteRoute);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].path, "/api/v1/devices/dev-1/gateway-turns/turn-2/complete");
  EXPECT_EQ(completions[0].body, R"({"content":"Hello","isFinal":true})");
}

TEST_F(TurnReportsTest, AnyStatusBelow400IsSuccess) {
  cloud_.script(std::string(kChunkRoute), FakeCloudResponse::json(200, "not json at all"));
  EXPECT_TRUE(post_gateway_turn_chunk(config_, "d", "t", {"x", 1, true}, credential_));
  cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::empty(204));
  EXPECT_TRUE(complete_gateway_turn(config_, "d", "t", {"x", true, {}, std::nullopt, std::nullopt, {}}, credential_));
}

TEST_F(TurnReportsTest, ErrorStatusIsKeptWithTheCutBody) {
  const std::string body(200, 'b');
  cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(403, body));
  const auto result =
      complete_gateway_turn(config_, "d", "t", {"x", true, {}, std::nullopt, std::nullopt, {}}, credential_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, std::optional<std::uint16_t>(403));
  EXPECT_EQ(result.error().message, "cloud request to " + cloud_.base_url() +
                                        "/api/v1/devices/d/gateway-turns/t/complete returned HTTP 403: " +
                                        std::string(160, 'b') + "...");
}

}  // namespace
}  // namespace velk::daemon::reports
