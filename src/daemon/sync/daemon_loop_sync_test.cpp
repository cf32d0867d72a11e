// The built velk-daemon against the fake cloud: in loop mode it registers on its first tick and
// posts telemetry on every tick after that; a single pass runs one sync.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "testing/daemon_process.h"
#include "testing/fake_bin.h"
#include "testing/fake_cloud.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A setup-complete device with every path in `dir`, against `cloud`.
void configure(testing::DaemonProcess& daemon, const testing::TempDir& dir, const testing::FakeCloud& cloud) {
  dir.write("bootstrap-state.json", R"({"version": 1,
    "device": {"hostname": "velk-loop", "hardware_model": "test-board", "serial_number": "LOOP-1", "supported": true},
    "provisioning": "connected", "wifi": {"hidden": false}, "setup_complete": true,
    "created_at_unix": 1, "updated_at_unix": 2})");
  daemon.state_in(dir.path())
      .env("VELK_CLOUD_API_BASE_URL", cloud.base_url())
      .env("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", cloud.prototype_access_key())
      .args({"--state-path", (dir / "bootstrap-state.json").string()});
}

TEST(DaemonLoopSync, RegistersOnceAndPostsTelemetryOnEveryLaterTick) {
  testing::TempDir dir{"velk-sync-loop"};
  testing::FakeCloud cloud;
  // gpioinfo in the libgpiod 2 layout, found on PATH.
  testing::FakeBin bin;
  bin.program("gpioinfo").on({}).stdout("gpiochip0 - 2 lines:\n"
                                        "\tline   4:\t\"GPIO4\"         \tinput\n"
                                        "\tline  17:\t\"LED\"           \toutput active-low consumer=\"led0\"\n");

  testing::DaemonProcess daemon;
  configure(daemon, dir, cloud);
  daemon.path(bin.path_with_bin_first()).arg("--work-discovery-interval-seconds").arg("5");
  daemon.start();
  constexpr std::string_view kSynced = "synced daemon runtime state to velk Cloud";
  const bool three_ticks = daemon.wait_until(
      [&](const std::string& out, const std::string&) { return count_of(out, kSynced) >= 3; }, 60s);
  auto result = daemon.stop();
  ASSERT_TRUE(three_ticks) << result.out << result.err;

  const std::size_t synced = count_of(result.out, kSynced);
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/register"), 1u);
  EXPECT_EQ(cloud.request_count(testing::FakeCloud::kExchangeRoute), 1u);
  const std::size_t posts = cloud.request_count("POST /api/v1/devices/{}/telemetry");
  // The first tick registers; each later one posts (the last may have posted as it was stopped).
  EXPECT_TRUE(posts == synced - 1 || posts == synced) << posts << " posts, " << synced << " syncs";
  for (const auto& post : cloud.requests_on("POST /api/v1/devices/{}/telemetry")) {
    EXPECT_EQ(post.path, "/api/v1/devices/device-1/telemetry");
    EXPECT_EQ(post.signature_valid, true);
    EXPECT_THAT(post.body, HasSubstr(R"("deviceName":"velk-loop","firmwareVersion":"0.1.0")"));
    EXPECT_THAT(post.body,
                HasSubstr(R"("gpioPins":[{"chip":"gpiochip0","line":4,"name":"GPIO4","direction":"input",)"
                          R"("activeLow":false},{"chip":"gpiochip0","line":17,"name":"LED","direction":"output",)"
                          R"("activeLow":true,"consumer":"led0"}])"));
  }

  EXPECT_THAT(result.out, HasSubstr("latest_health=warning queued_job_count=0 queued_turn_count=0 "
                                    "pending_outbox_entries=0 used_device_credential=false"));
  EXPECT_EQ(count_of(result.out, "device_id=device-1 latest_health=healthy queued_job_count=0 queued_turn_count=0 "
                                 "pending_outbox_entries=0 used_device_credential=true"),
            synced - 1);
  EXPECT_EQ(count_of(result.out, "failed to sync"), 0u) << result.out;

  auto state = cloud::load_cloud_bridge_state(dir / "runtime/cloud-bridge-state.json");
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->device_credential && state->claim_token);
  testing::assert_no_secrets(result.out + result.err, {{"access key", cloud.prototype_access_key()},
                                                       {"claim token", *state->claim_token},
                                                       {"credential", *state->device_credential}});
}

TEST(DaemonOnceSync, OnePassRegistersThenTheNextPostsTelemetry) {
  testing::TempDir dir{"velk-sync-once"};
  testing::FakeCloud cloud;
  for (std::string_view expected : {"latest_health=warning queued_job_count=0 queued_turn_count=0 "
                                    "pending_outbox_entries=0 used_device_credential=false",
                                    "latest_health=healthy queued_job_count=0 queued_turn_count=0 "
                                    "pending_outbox_entries=0 used_device_credential=true"}) {
    testing::DaemonProcess daemon;
    configure(daemon, dir, cloud);
    auto result = daemon.arg("--once").run(60s);
    ASSERT_EQ(result.exit_code, 0) << result.describe() << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("synced one daemon runtime snapshot to velk Cloud device_id=device-1 " +
                                      std::string(expected)));
  }
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/register"), 1u);
  EXPECT_EQ(cloud.request_count(testing::FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud.request_count("POST /api/v1/devices/{}/telemetry"), 1u);
}

}  // namespace
}  // namespace velk::daemon::sync
