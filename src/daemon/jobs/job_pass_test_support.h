#pragma once
// The job pass tests' fixture: the pass in process against the fake cloud and a fake systemctl,
// with a device "D" whose state files sit in a temp folder and handlers that all fail.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/jobs/claimed_jobs.h"
#include "daemon/jobs/job_pass.h"
#include "daemon/jobs/job_test_support.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs::test {

using testing::FakeCloudResponse;

class JobPassTest : public ::testing::Test {
 protected:
  JobPassTest() {
    credential_ = cloud_.issue_credential();
    auto& c = inputs_.config;
    c.state_path = dir_ / "bootstrap-state.json";
    c.setup_root = dir_ / "setup";
    c.update_status_path = dir_ / "runtime/update-status.json";
    c.history_path = dir_ / "runtime/health-history.json";
    c.systemctl_bin = bin_.program_path("systemctl").string();
    bin_.systemctl().set_unit("velk-ondrel-ble.service");
    c.cloud = foundation::CloudSyncConfig{.api_base_url = cloud_.base_url(),
                                          .prototype_access_key = "access",
                                          .bridge_state_path = dir_ / "runtime/cloud-bridge-state.json",
                                          .outbox_path = dir_ / "runtime/cloud-outbox.json",
                                          .request_timeout = std::chrono::seconds(5)};
    handlers_ = test::failing_handlers();
  }

  void ready(bool setup_complete = true, bool with_device_id = true) {
    dir_.write("bootstrap-state.json", bootstrap_json(setup_complete));
    cloud::CloudBridgeState state;
    if (with_device_id) state.device_id = "device-1";
    state.device_credential = credential_;
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud().bridge_state_path, state));
  }

  void queue(std::string_view id, std::string_view kind) {
    cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, job_json(id, kind)));
  }

  foundation::Result<std::optional<CloudJobOutcome>> pass() {
    return process_cloud_job_once_blocking(inputs_, handlers_);
  }

  cloud::CloudBridgeState state() const { return *cloud::load_cloud_bridge_state(inputs_.cloud().bridge_state_path); }

  std::filesystem::path records() const { return claimed_jobs_path(inputs_.cloud()); }
  // The records file as written, read as it is on the disk.
  nlohmann::json records_on_disk() const { return nlohmann::json::parse(testing::read_file(records())); }
  // The cloud hands `id` out again: the pass neither runs nor reports it.
  void expect_not_run_again(std::string_view id) {
    const std::size_t reports = cloud_.request_count(kStatusRoute), restarts = ble_restarts();
    queue(id, "restart-ble");
    auto outcome = pass();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(cloud_.request_count(kStatusRoute), reports);
    EXPECT_EQ(ble_restarts(), restarts);
  }
  std::size_t ble_restarts() const {
    std::size_t count = 0;
    for (const auto& line : bin_.call_lines("systemctl")) count += line == "restart velk-ondrel-ble.service" ? 1 : 0;
    return count;
  }

  std::string status_url(std::string_view job) const {
    return cloud_.base_url() + "/api/v1/devices/device-1/jobs/" + std::string(job) + "/device-status";
  }

  testing::TempDir dir_{"velk-job-pass"};
  testing::FakeCloud cloud_;
  testing::FakeBin bin_;
  std::string credential_;
  JobPassInputs inputs_;
  DeviceJobHandlers handlers_;
};

}  // namespace velk::daemon::jobs::test
