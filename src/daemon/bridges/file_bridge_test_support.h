#pragma once
// The fixture the in-process file bridge tests share: a device with its credential against the fake
// cloud, the system root in a scratch folder, and a pass that runs one queued operation and gives
// back the completion it posted.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/file_bridge.h"
#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/system_root.h"
#include "testing/bridge_device.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges::test_support {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakeFileOperation;
using Json = nlohmann::json;

inline FakeFileOperation op(std::string operation, std::string path, std::string mode = "ondrel") {
  FakeFileOperation o;
  o.operation = std::move(operation);
  o.path = std::move(path);
  o.mode = std::move(mode);
  return o;
}

inline FakeFileOperation with_contents(FakeFileOperation o, std::string_view bytes) {
  o.contents_base64 = foundation::base64_encode(bytes);
  return o;
}

class FileBridgeTest : public ::testing::Test {
 protected:
  FileBridgeTest() {
    config_ = testing::bridge_device_config(cloud_, state_.path(), "velk-files");
    save_device("device-1");
    outside_.write("sentinel", "keep me");
  }

  ~FileBridgeTest() override {
    // No operation of any test may change anything outside the allowed trees.
    EXPECT_EQ(testing::read_file(outside_ / "sentinel"), "keep me");
  }

  void save_device(std::optional<std::string> device_id) {
    cloud::CloudBridgeState state;
    state.device_id = std::move(device_id);
    state.device_credential = credential_;
    ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.cloud->bridge_state_path, state));
  }

  fs::path home() const { return system_ / "var/lib/velk-ondrel/setup/runtime/ondrel/data"; }
  fs::path projects() const { return home() / ".velk_data/Projects"; }

  std::vector<testing::FakeCloudRequest> completions() const {
    return cloud_.requests_on(testing::kFileOperationCompleteRoute);
  }

  // Queues the operation, runs one pass and returns the body of the completion it posted.
  std::string run_raw(const FakeFileOperation& operation) {
    testing::script_file_operation(cloud_, operation);
    cloud_.clear_requests();  // the fake cloud copies what it hands out; keep that small
    auto pass = tick_cloud_file_bridge(config_);
    EXPECT_TRUE(pass) << pass.error().to_string();
    const auto posted = completions();
    if (posted.size() != 1) {
      ADD_FAILURE() << "no completion for " << operation.operation << " " << operation.path;
      return "{}";
    }
    EXPECT_EQ(posted.back().path, "/api/v1/devices/device-1/files/operations/" + operation.operation_id + "/complete");
    EXPECT_EQ(posted.back().signature_valid, true);
    return posted.back().body;
  }
  Json run(const FakeFileOperation& operation) { return Json::parse(run_raw(operation)); }

  // The failure text of a failed completion, or "succeeded".
  std::string outcome_of(const FakeFileOperation& operation) {
    const Json done = run(operation);
    if (done.value("state", "") == "succeeded") return "succeeded";
    EXPECT_FALSE(done.contains("result"));
    const std::string summary = done.value("summary", "");
    constexpr std::string_view kPrefix = "Ondrel file operation failed: ";
    EXPECT_TRUE(summary.starts_with(kPrefix)) << summary;
    return summary.substr(std::min(summary.size(), kPrefix.size()));
  }

  static std::vector<std::string> names_in(const Json& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing["entries"]) names.push_back(entry["name"]);
    return names;
  }

  testing::LogCapture logs_;
  testing::TempDir state_{"velk-files-state"};
  testing::TempDir system_{"velk-files-root"};
  testing::TempDir outside_{"velk-files-outside"};
  foundation::ScopedSystemRoot root_{system_.path()};
  testing::FakeCloud cloud_;
  std::string credential_ = cloud_.issue_credential();
  foundation::RuntimeDaemonConfig config_;
};

}  // namespace velk::daemon::bridges::test_support
