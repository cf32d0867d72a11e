#pragma once
// The fixture the sync cycle tests share: a set-up device in a scratch folder against the fake
// cloud, a manual clock, fixed readings in place of the machine's, and one cycle run blocking.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/system_root.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/sync/sync_cycle.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync::test_support {

using cloud::CloudBridgeState;
using testing::FakeCloud;
using testing::FakeCloudResponse;
using ::testing::HasSubstr;
using velk::testing::kRegisterRoute;
using velk::testing::kTelemetryRoute;

inline constexpr std::uint64_t kStart = 1'765'584'000;

inline std::string bootstrap_json(bool setup_complete, bool with_serial = true) {
  std::string device = R"("device": {"hostname": "velk-kitchen", "hardware_model": "test-board", )";
  if (with_serial) device += R"("serial_number": "SN-0042", )";
  device += R"("supported": true})";
  return "{\"version\": 1, " + device + R"(, "provisioning": "connected", "wifi": {"hidden": false},
           "setup_complete": )" +
         (setup_complete ? "true" : "false") + R"(, "created_at_unix": 1, "updated_at_unix": 2})";
}

class SyncCycleTest : public ::testing::Test {
 protected:
  SyncCycleTest() {
    clock_.set_unix_seconds(kStart);
    dir_.write("bootstrap-state.json", bootstrap_json(true));
  }

  SyncPassInputs inputs() const {
    SyncPassInputs in;
    in.cloud.api_base_url = cloud_.base_url();
    in.cloud.prototype_access_key = cloud_.prototype_access_key();
    in.cloud.bridge_state_path = dir_ / "runtime/cloud-bridge-state.json";
    in.cloud.outbox_path = dir_ / "runtime/cloud-outbox.json";
    in.cloud.request_timeout = std::chrono::seconds(5);
    in.state_path = dir_ / "bootstrap-state.json";
    in.setup_root = dir_ / "setup";
    in.update_status_path = dir_ / "runtime/update-status.json";
    in.cli_executable_path = dir_ / "bin/ondrel";
    return in;
  }

  // No tunnels to re-publish; fixed readings: no interfaces, no files under the system root, one
  // CPU, no GPIO lines.
  SyncNeighbours neighbours() const {
    SyncNeighbours n;
    n.bootstrap_published_application_tunnels = [](const foundation::CloudSyncConfig&) {};
    n.readings.network.interface_addresses = [] {
      return foundation::Result<std::vector<health::InterfaceAddressEntry>>(
          std::vector<health::InterfaceAddressEntry>{});
    };
    n.readings.network.udp_source_address = [] { return std::optional<std::array<std::uint8_t, 4>>{}; };
    n.readings.cpu_count = [] { return 1u; };
    n.readings.gpio_pins = [] { return std::vector<telemetry::DeviceGpioPinState>{}; };
    return n;
  }

  foundation::Result<std::optional<CloudSyncOutcome>> run() { return sync_cloud_bridge_blocking(inputs(), neighbours()); }
  foundation::Result<std::optional<CloudSyncOutcome>> run(const SyncNeighbours& n) {
    return sync_cloud_bridge_blocking(inputs(), n);
  }

  CloudSyncOutcome run_outcome() {
    auto result = run();
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    if (!result || !*result) {
      ADD_FAILURE() << "no outcome";
      return {};
    }
    return **result;
  }

  CloudBridgeState bridge_state() const {
    auto state = cloud::load_cloud_bridge_state(inputs().cloud.bridge_state_path);
    EXPECT_TRUE(state.has_value());
    return state.value_or(CloudBridgeState{});
  }

  outbox::CloudOutbox outbox() const {
    auto loaded = outbox::load_cloud_outbox(inputs().cloud.outbox_path);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(outbox::CloudOutbox{});
  }

  // Registered and holding a credential: the first two cycles.
  void become_claimed() {
    run_outcome();
    clock_.advance(std::chrono::seconds(5));
    run_outcome();
    ASSERT_TRUE(bridge_state().device_credential.has_value());
    clock_.advance(std::chrono::seconds(5));
    cloud_.clear_requests();
  }

  std::uint64_t now() { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                               clock_.wall_now().time_since_epoch())
                                                               .count()); }

  testing::TempDir dir_{"velk-sync"};
  foundation::ScopedSystemRoot system_root_{dir_ / "root"};
  FakeCloud cloud_;
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_clock_{clock_};
};

}  // namespace velk::daemon::sync::test_support
