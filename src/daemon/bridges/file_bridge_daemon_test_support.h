#pragma once
// The fixture the file bridge's daemon tests share: the built velk-daemon in loop mode, set up and
// registered against the fake cloud, with a folder of the test's own to work in.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/daemon_process.h"
#include "testing/fake_cloud.h"
#include "testing/fake_file_operations.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

inline std::string bootstrap_state(bool setup_complete) {
  return std::string(R"({"version": 1,
    "device": {"hostname": "velk-files", "hardware_model": "test-board", "serial_number": "F-2", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": )") +
         (setup_complete ? "true" : "false") + R"(, "created_at_unix": 1, "updated_at_unix": 2})";
}

class FileBridgeDaemonTest : public ::testing::Test {
 protected:
  void start(bool setup_complete) { start(daemon_, setup_complete); }
  void start(testing::DaemonProcess& daemon, bool setup_complete) {
    dir_.write("bootstrap-state.json", bootstrap_state(setup_complete));
    cloud::CloudBridgeState state;
    state.device_id = "device-1";
    state.device_credential = cloud_.issue_credential();
    ASSERT_TRUE(cloud::save_cloud_bridge_state(dir_ / "runtime/cloud-bridge-state.json", state));
    daemon.state_in(dir_.path())
        .env("VELK_CLOUD_API_BASE_URL", cloud_.base_url())
        .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud_.prototype_access_key())
        .args({"--state-path", (dir_ / "bootstrap-state.json").string(), "--work-discovery-interval-seconds", "60"});
    if (cloud_timeout_) daemon.arg("--cloud-timeout-seconds").arg(std::to_string(cloud_timeout_->count()));
    daemon.start();
    ASSERT_TRUE(daemon.wait_for_output("runtime health loop started", 30s)) << daemon.stdout_so_far();
  }

  // Waits until the fake cloud has received `count` completions. Walks of deep trees on a busy disk
  // whose caches were dropped take long, so the wait is for the event, capped well inside ctest's
  // limit only so that a fault still fails with what the daemon said.
  std::vector<testing::FakeCloudRequest> completions(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 200s;
    while (cloud_.request_count(testing::kFileOperationCompleteRoute) < count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return cloud_.requests_on(testing::kFileOperationCompleteRoute);
  }

  testing::TempDir dir_{"velk-files-daemon"};
  testing::TempDir work_{"velk-files-work"};
  testing::FakeCloud cloud_;
  std::optional<std::chrono::seconds> cloud_timeout_;  // the daemon's own when none
  testing::DaemonProcess daemon_;
};

inline testing::FakeFileOperation full(std::string id, std::string operation, std::string path) {
  testing::FakeFileOperation o;
  o.operation_id = std::move(id);
  o.operation = std::move(operation);
  o.mode = "full";
  o.path = std::move(path);
  return o;
}

}  // namespace velk::daemon::bridges::test_support
