// The file bridge in process against the fake cloud: when it claims (setup complete, a device id,
// a cloud), claims it cannot read, and a completion the cloud refuses.
#include "daemon/bridges/file_bridge.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/bridges/file_bridge_test_support.h"
#include "testing/bridge_device.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

std::string files_bootstrap_state(bool setup_complete) {
  return testing::bridge_bootstrap_state("velk-files", setup_complete);
}

class FileBridgeGateTest : public FileBridgeTest {};

TEST_F(FileBridgeGateTest, NoClaimBeforeSetupOrWithoutADeviceId) {
  state_.write("bootstrap-state.json", files_bootstrap_state(false));
  EXPECT_TRUE(tick_cloud_file_bridge(config_));
  fs::remove(state_ / "bootstrap-state.json");
  EXPECT_TRUE(tick_cloud_file_bridge(config_));
  state_.write("bootstrap-state.json", files_bootstrap_state(true));
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    save_device(id);
    EXPECT_TRUE(tick_cloud_file_bridge(config_));
  }
  auto no_cloud = config_;
  no_cloud.cloud.reset();
  EXPECT_TRUE(tick_cloud_file_bridge(no_cloud));
  EXPECT_EQ(cloud_.request_count(testing::kFileOperationClaimRoute), 0u);

  save_device("device-1");
  EXPECT_TRUE(tick_cloud_file_bridge(config_));  // answered 204
  const auto claims = cloud_.requests_on(testing::kFileOperationClaimRoute);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].body, "{}");
  EXPECT_EQ(claims[0].path, "/api/v1/devices/device-1/files/operations/claim-next");
  EXPECT_TRUE(completions().empty());
}

TEST_F(FileBridgeGateTest, UnreadableClaimsFailThePassAndPostNothing) {
  const std::string url = cloud_.base_url() + "/api/v1/devices/device-1/files/operations/claim-next";
  cloud_.script(std::string(testing::kFileOperationClaimRoute), testing::FakeCloudResponse::json(200, "  "));
  auto empty = tick_cloud_file_bridge(config_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "cloud request to " + url + " returned HTTP 200 with an empty body; expected JSON");

  cloud_.script(std::string(testing::kFileOperationClaimRoute),
                testing::FakeCloudResponse::json(200, R"({"operationId":"o","operation":"list_dir","mode":""})"));
  auto no_path = tick_cloud_file_bridge(config_);
  ASSERT_FALSE(no_path);
  EXPECT_THAT(no_path.error().to_string(), HasSubstr("strict error: missing field `path`"));
  EXPECT_THAT(no_path.error().to_string(), HasSubstr("lenient error: missing field `path`"));

  cloud_.script(std::string(testing::kFileOperationClaimRoute),
                testing::FakeCloudResponse::json(
                    200, R"({"operationId":"o","operation":"list_dir","mode":"","path":"","recursive":"yes"})"));
  EXPECT_FALSE(tick_cloud_file_bridge(config_));
  EXPECT_TRUE(completions().empty());

  // A valid claim with bytes after it is read leniently, with a warning.
  testing::FakeFileOperation listing = op("list_dir", "");
  cloud_.script(std::string(testing::kFileOperationClaimRoute),
                testing::FakeCloudResponse::json(200, testing::file_operation_json(listing) + " trailing"));
  ASSERT_TRUE(tick_cloud_file_bridge(config_));
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_THAT(logs_.text(), HasSubstr("cloud response had trailing bytes after JSON; parsed the leading value leniently"));
}

TEST_F(FileBridgeGateTest, ARejectedCompletionFailsThePassAndIsNotRetried) {
  cloud_.script(std::string(testing::kFileOperationCompleteRoute), testing::FakeCloudResponse::json(500, "down"));
  testing::script_file_operation(cloud_, op("list_dir", ""));
  auto pass = tick_cloud_file_bridge(config_);
  ASSERT_FALSE(pass);
  EXPECT_THAT(pass.error().to_string(), HasSubstr("/files/operations/op-1/complete returned HTTP 500: down"));
  EXPECT_EQ(completions().size(), 1u);
  EXPECT_TRUE(tick_cloud_file_bridge(config_));
  EXPECT_EQ(completions().size(), 1u);
}

}  // namespace
}  // namespace velk::daemon::bridges
