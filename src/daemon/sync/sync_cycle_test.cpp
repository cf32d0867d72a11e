#include "daemon/sync/sync_cycle.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/system_root.h"
#include "daemon/outbox/outbox.h"
#include "daemon/outbox/outbox_file.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync {
namespace {

using cloud::CloudBridgeState;
using testing::FakeCloud;
using testing::FakeCloudResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using velk::testing::kTelemetryRoute;
using velk::testing::kRegisterRoute;
constexpr std::uint64_t kStart = 1'765'584'000;

std::string bootstrap_json(bool setup_complete, bool with_serial = true) {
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

TEST_F(SyncCycleTest, RegistersThenExchangesThenPostsTelemetry) {
  // Cycle 1: registration only.
  CloudSyncOutcome first = run_outcome();
  EXPECT_EQ(first, (CloudSyncOutcome{.device_id = "device-1",
                                     .latest_health = "warning",
                                     .queued_job_count = 0,
                                     .queued_turn_count = 0,
                                     .pending_outbox_entries = 0,
                                     .used_device_credential = false}));
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 1u);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
  CloudBridgeState state = bridge_state();
  EXPECT_EQ(state.device_id, "device-1");
  EXPECT_EQ(state.device_name, "velk-kitchen");
  EXPECT_TRUE(state.claim_token.has_value());
  EXPECT_EQ(state.device_credential, std::nullopt);
  EXPECT_EQ(state.last_registration_attempt_unix, kStart);
  EXPECT_EQ(state.registered_at_unix, kStart);
  EXPECT_EQ(state.last_telemetry_attempt_unix, std::nullopt);
  EXPECT_EQ(state.last_error, std::nullopt);

  // Cycle 2: claim-token exchange, then telemetry.
  clock_.set_unix_seconds(kStart + 15);
  CloudSyncOutcome second = run_outcome();
  EXPECT_EQ(second, (CloudSyncOutcome{.device_id = "device-1",
                                      .latest_health = "healthy",
                                      .queued_job_count = 0,
                                      .queued_turn_count = 0,
                                      .pending_outbox_entries = 0,
                                      .used_device_credential = true}));
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 1u);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 1u);
  ASSERT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_EQ(cloud_.requests_on(kTelemetryRoute)[0].signature_valid, true);
  state = bridge_state();
  EXPECT_TRUE(state.device_credential.has_value());
  EXPECT_EQ(state.claim_state, "claimed");
  EXPECT_EQ(state.last_registration_attempt_unix, kStart);
  EXPECT_EQ(state.last_telemetry_attempt_unix, kStart + 15);
  EXPECT_EQ(state.last_telemetry_accepted_unix, kStart + 15);

  // Cycle 3: telemetry alone.
  clock_.set_unix_seconds(kStart + 30);
  CloudSyncOutcome third = run_outcome();
  EXPECT_EQ(third, second);
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 1u);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 2u);
  state = bridge_state();
  EXPECT_EQ(state.last_telemetry_attempt_unix, kStart + 30);
  EXPECT_EQ(state.last_telemetry_accepted_unix, kStart + 30);
  EXPECT_EQ(state.last_error, std::nullopt);
  EXPECT_TRUE(outbox().entries.empty());
}

TEST_F(SyncCycleTest, SetupNotCompleteTouchesNothing) {
  for (bool missing : {true, false}) {
    if (missing) {
      std::filesystem::remove(dir_ / "bootstrap-state.json");
    } else {
      dir_.write("bootstrap-state.json", bootstrap_json(false));
    }
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime"));
  }
}

TEST_F(SyncCycleTest, UnreadableBootstrapIsADeviceError) {
  dir_.write("bootstrap-state.json", "{\"version\": 1}");
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Device);
  EXPECT_THAT(result.error().to_string(), HasSubstr("missing field `device`"));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SyncCycleTest, RefusedTelemetryWaitsInTheOutboxUntilALivePostSucceeds) {
  become_claimed();
  const std::uint64_t refused_at = now();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, R"({"error":"maintenance"})"));
  CloudSyncOutcome refused = run_outcome();
  EXPECT_EQ(refused.latest_health, "healthy");  // the report's own word
  EXPECT_EQ(refused.queued_job_count, 0u);
  EXPECT_EQ(refused.pending_outbox_entries, 1u);
  EXPECT_TRUE(refused.used_device_credential);

  outbox::CloudOutbox queued = outbox();
  ASSERT_EQ(queued.entries.size(), 1u);
  const auto& entry = std::get<outbox::outbox_entry::Telemetry>(queued.entries[0]);
  EXPECT_EQ(entry.device_id, "device-1");
  EXPECT_EQ(entry.queued_at_unix, refused_at);
  const auto& retry = queued.retry.at("telemetry:device-1");
  EXPECT_EQ(retry.attempts, 1u);
  EXPECT_EQ(retry.next_attempt_unix, refused_at + 30);
  CloudBridgeState state = bridge_state();
  EXPECT_EQ(state.last_error, "cloud request to " + cloud_.base_url() +
                                  "/api/v1/devices/device-1/telemetry returned HTTP 503: {\"error\":\"maintenance\"}");
  EXPECT_EQ(state.last_telemetry_attempt_unix, refused_at);

  // Within the 30 s the queued report is not replayed; the live post clears it.
  clock_.set_unix_seconds(static_cast<long long>(refused_at + 10));
  cloud_.clear_requests();
  CloudSyncOutcome accepted = run_outcome();
  EXPECT_EQ(accepted.pending_outbox_entries, 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_TRUE(outbox().entries.empty());
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, SecondRefusalReplacesTheQueuedReport) {
  become_claimed();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, "{}"));
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  const std::uint64_t second_at = now() + 5;
  clock_.set_unix_seconds(static_cast<long long>(second_at));
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, "{}"));
  cloud_.clear_requests();
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);  // not yet due: no replay

  outbox::CloudOutbox queued = outbox();
  ASSERT_EQ(queued.entries.size(), 1u);
  EXPECT_EQ(std::get<outbox::outbox_entry::Telemetry>(queued.entries[0]).queued_at_unix, second_at);
  EXPECT_GT(queued.retry.at("telemetry:device-1").next_attempt_unix, second_at + 30);
}

TEST_F(SyncCycleTest, PostErrorsThatLookSecretAreStoredRedacted) {
  become_claimed();
  cloud_.script(std::string(kTelemetryRoute),
                FakeCloudResponse::json(500, R"({"error":"credential token tok-123 expired"})"));
  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.pending_outbox_entries, 1u);
  EXPECT_EQ(bridge_state().last_error, "<redacted>");
  std::ifstream file(inputs().cloud.bridge_state_path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
}

TEST_F(SyncCycleTest, AcceptedPostCountsTheEntriesThatStillWait) {
  become_claimed();
  CloudBridgeState troubled = bridge_state();
  troubled.last_error = "earlier trouble";
  ASSERT_TRUE(cloud::save_cloud_bridge_state_changes(inputs().cloud.bridge_state_path, bridge_state(), troubled));
  // Queued now, so not due during this cycle.
  outbox::CloudOutboxEntry job = outbox::outbox_entry::JobStatus{
      .queued_at_unix = now(), .device_id = "device-1", .job_id = "job-8",
      .request = {.state = "failed", .progress_percent = 0, .summary = "no"}};
  ASSERT_TRUE(outbox::queue_cloud_outbox_entry(inputs().cloud.outbox_path, job, 96).has_value());

  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.pending_outbox_entries, 1u);
  EXPECT_TRUE(outcome.used_device_credential);
  EXPECT_EQ(cloud_.request_count("POST /api/v1/devices/{}/jobs/{}/device-status"), 0u);
  // A replay that finds nothing due counts as a clean pass; the post leaves that as it is.
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

// An outbox the disk will not give costs the sync none of its other steps: the live post runs,
// the outcome comes back (the jobs and turns are woken on it), and the fault is said once.
TEST_F(SyncCycleTest, UnreadableOutboxWithACredential) {
  become_claimed();
  // A link to itself cannot be opened (a folder there would be moved aside as no outbox).
  dir_.mkdir("runtime");
  std::filesystem::create_symlink("cloud-outbox.json", dir_ / "runtime/cloud-outbox.json");
  const std::uint64_t attempt_at = now();
  testing::LogCapture logs;
  constexpr std::string_view kOutboxWarning = "Cloud outbox cannot be read or written during cloud bridge sync";
  auto result = run();
  // The replay failed and was recorded; the live post still ran; clearing then failed.
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->pending_outbox_entries, 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  const CloudBridgeState state = bridge_state();
  ASSERT_TRUE(state.last_error.has_value());
  EXPECT_THAT(*state.last_error, HasSubstr("Too many levels of symbolic links"));
  EXPECT_EQ(state.last_telemetry_attempt_unix, attempt_at);

  // Refused post: queueing fails on the same file; the cycle still ends with its outcome.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(503, "{}"));
  result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 2u);
  EXPECT_THAT(bridge_state().last_error.value_or(""), HasSubstr("503"));
  EXPECT_EQ(logs.count(kOutboxWarning), 1u) << logs.text();

  std::filesystem::remove(dir_ / "runtime/cloud-outbox.json");
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(logs.contains("Cloud outbox is read and written again"));
}

TEST_F(SyncCycleTest, UnreadableOutboxWithoutACredentialSavesFirst) {
  CloudBridgeState state;
  state.device_id = "device-9";
  state.last_error = "old trouble";
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state).has_value());
  std::filesystem::create_symlink("cloud-outbox.json", dir_ / "runtime/cloud-outbox.json");

  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->pending_outbox_entries, 0u);
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
}

TEST_F(SyncCycleTest, DueQueuedReportIsReplayedBeforeTheLivePost) {
  become_claimed();
  const std::uint64_t refused_at = now();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(500, "{}"));
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  const std::string queued_body = cloud_.requests_on(kTelemetryRoute).back().body;

  dir_.write("root/proc/uptime", "120.0 1.0\n");  // the live report differs from the queued one
  clock_.set_unix_seconds(static_cast<long long>(refused_at + 31));
  cloud_.clear_requests();
  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.pending_outbox_entries, 0u);
  const auto posts = cloud_.requests_on(kTelemetryRoute);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, queued_body);
  EXPECT_NE(posts[1].body, queued_body);
  EXPECT_THAT(posts[1].body, HasSubstr(R"("uptime":"2m")"));
  EXPECT_TRUE(outbox().entries.empty());
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, FailedReplayIsKeptAsLastErrorWhileOtherEntriesRemain) {
  become_claimed();
  outbox::CloudOutboxEntry job = outbox::outbox_entry::JobStatus{
      .queued_at_unix = now(), .device_id = "device-1", .job_id = "job-7",
      .request = {.state = "succeeded", .progress_percent = 100, .summary = "done"}};
  ASSERT_TRUE(outbox::queue_cloud_outbox_entry(inputs().cloud.outbox_path, job, 96).has_value());
  clock_.advance(std::chrono::seconds(31));
  cloud_.script("POST /api/v1/devices/{}/jobs/{}/device-status", FakeCloudResponse::json(500, "{}"));

  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome.latest_health, "healthy");
  EXPECT_EQ(outcome.pending_outbox_entries, 1u);
  const auto last_error = bridge_state().last_error;
  ASSERT_TRUE(last_error.has_value());
  EXPECT_THAT(*last_error, HasSubstr("cloud outbox replay failed; retrying in 60s: "));
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
}

TEST_F(SyncCycleTest, FailedReplayOfOwnTelemetryIsClearedByTheLivePost) {
  become_claimed();
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(500, "{}"));
  ASSERT_EQ(run_outcome().pending_outbox_entries, 1u);
  clock_.advance(std::chrono::seconds(31));
  // The replay is refused again, the live post goes through.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(500, "{}"));
  cloud_.clear_requests();
  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 2u);
  EXPECT_EQ(outcome.pending_outbox_entries, 0u);
  EXPECT_EQ(outcome.latest_health, "healthy");
  EXPECT_TRUE(outbox().entries.empty());
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, UpdateStatusFileFeedsTheReportAndAnInvalidOneStopsTheCycle) {
  become_claimed();
  dir_.write("runtime/update-status.json", R"({
  "version": 1, "checked_at_unix": 1765500000, "manifest_source": null,
  "status": "update-available", "summary": "1 component update is available.",
  "manifest_trust": "unsigned", "signing_key_id": null, "trust_summary": "No signature.",
  "components": [{"component": "velk-daemon", "current_version": "0.1.0", "latest_version": "0.2.0",
                  "available": true, "artifact_url": "file:///x", "integrity": "sha256", "notes": null}],
  "warnings": ["manifest is unsigned"], "note": "n"})");
  run_outcome();
  ASSERT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
  EXPECT_EQ(cloud_.requests_on(kTelemetryRoute)[0].body,
            R"({"cpuPercent":0,"memoryPercent":0,"diskPercent":0,"temperatureCelsius":0,"health":"healthy",)"
            R"("deviceName":"velk-kitchen","firmwareVersion":"0.1.0","ondrelVersion":"unknown",)"
            R"("gatewayCount":0,"activeAlerts":0,"localAddress":null,"velkDataRoot":".velk_data",)"
            R"("latestUpdate":{"checkedAtUnix":1765500000,"status":"update-available",)"
            R"("summary":"1 component update is available.","availableUpdateCount":1,"manifestTrust":"unsigned",)"
            R"("trustSummary":"No signature.","components":[{"component":"velk-daemon","currentVersion":"0.1.0",)"
            R"("latestVersion":"0.2.0","available":true,"integrity":"sha256"}],"warnings":["manifest is unsigned"]}})");

  // A file that reads and is no status (a file that cannot be read: the test below).
  struct Case {
    std::string_view content;
    std::string_view error;
  };
  const Case cases[] = {{"{\"version\": 1}", "JSON error: missing field `checked_at_unix`"},
                        {"[]", "JSON error: "}};
  for (const Case& c : cases) {
    dir_.write("runtime/update-status.json", c.content);
    cloud_.clear_requests();
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().to_string(), HasSubstr(c.error));
    EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
  }
}

// A status file that is there and cannot be read (a folder stands in for EIO) is said once per
// change and listed for the health record; every sync still posts its report, with the status this
// process last read, or without the update section where it read none.
TEST_F(SyncCycleTest, UnreadableUpdateStatusIsSaidOnceAndTheSyncGoesOn) {
  const std::filesystem::path path = inputs().update_status_path;
  constexpr std::string_view kSaid = "cannot read state file";
  const auto unreadable_now = [&] {
    const auto faults = foundation::state_write_faults();
    return std::ranges::any_of(faults, [&](const foundation::StateWriteFault& fault) {
      return fault.path == path && fault.kind == foundation::StateWriteFault::Kind::Unreadable;
    });
  };
  const auto sync_posts = [&](bool with_update_section) {
    cloud_.clear_requests();
    run_outcome();
    ASSERT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
    EXPECT_EQ(cloud_.requests_on(kTelemetryRoute)[0].body.find("\"latestUpdate\":{\"checkedAtUnix\":1765500000") !=
                  std::string::npos,
              with_update_section)
        << cloud_.requests_on(kTelemetryRoute)[0].body;
    clock_.advance(std::chrono::seconds(7));  // past some back-offs, within others
  };
  testing::LogCapture logs;

  // Unreadable since the start: nothing stands in.
  dir_.mkdir("runtime/update-status.json");
  become_claimed();
  for (int tick = 0; tick < 4; ++tick) sync_posts(false);
  EXPECT_EQ(logs.count(kSaid), 1u) << logs.text();
  EXPECT_TRUE(unreadable_now());

  // Mended: read again once its back-off has passed, and said so.
  std::filesystem::remove(path);
  dir_.write("runtime/update-status.json", R"({"version": 1, "checked_at_unix": 1765500000, "status": "up-to-date",
                                               "summary": "All components are current."})");
  clock_.advance(foundation::kStateWriteRetryCap);
  sync_posts(true);
  EXPECT_TRUE(logs.contains("state file read again")) << logs.text();
  EXPECT_FALSE(unreadable_now());

  // Unreadable again: the status this process last read stands in, and the fault is said once more.
  std::filesystem::remove(path);
  dir_.mkdir("runtime/update-status.json");
  for (int tick = 0; tick < 4; ++tick) sync_posts(true);
  EXPECT_EQ(logs.count(kSaid), 2u) << logs.text();
  EXPECT_TRUE(unreadable_now());
  EXPECT_EQ(logs.count("update-status.json"), 3u) << logs.text();  // the two faults and the mend
}

TEST_F(SyncCycleTest, ExchangeRefusedEndsOnTheNoCredentialPath) {
  CloudBridgeState state;
  state.device_id = "device-9";
  state.claim_token = "unknown-token";
  state.credential_exchange_path = "/api/v1/devices/device-9/credentials/exchange";
  state.last_error = "old trouble";
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state).has_value());

  CloudSyncOutcome outcome = run_outcome();
  EXPECT_EQ(outcome, (CloudSyncOutcome{.device_id = "device-9", .latest_health = "warning"}));
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 1u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
}

TEST_F(SyncCycleTest, RegistrationConflictEndsWithoutOutcome) {
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(409, R"({"error":"claimed"})"));
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_FALSE(result->has_value());
  CloudBridgeState state = bridge_state();
  EXPECT_TRUE(state.already_registered);
  EXPECT_EQ(state.device_id, std::nullopt);
  EXPECT_EQ(state.last_error,
            "Device already registered and claimed \u2014 decommission or reset from the velk Cloud dashboard.");
  EXPECT_EQ(state.last_registration_attempt_unix, kStart);
  EXPECT_EQ(cloud_.request_count(FakeCloud::kExchangeRoute), 0u);
}

TEST_F(SyncCycleTest, RegistrationFailureKeepsTheStateFileAsItWas) {
  cloud_.script(std::string(kRegisterRoute), FakeCloudResponse::json(500, R"({"error":"down"})"));
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(), HasSubstr("returned HTTP 500"));
  EXPECT_FALSE(std::filesystem::exists(inputs().cloud.bridge_state_path));
}

TEST_F(SyncCycleTest, RegistrationFailureKeepsThePreviousAttemptTime) {
  CloudBridgeState state;
  state.last_registration_attempt_unix = kStart - 600;
  state.already_registered = true;
  ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state).has_value());
  for (auto response : {FakeCloudResponse::json(500, "{}"), FakeCloudResponse::dropped()}) {
    cloud_.script(std::string(kRegisterRoute), response);
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(bridge_state(), state);
  }
}

TEST_F(SyncCycleTest, NoSerialFailsEvenWhenRegistered) {
  become_claimed();
  dir_.write("bootstrap-state.json", bootstrap_json(true, false));
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "cloud registration requires a serial number or primary MAC in bootstrap state");
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 0u);
}

TEST_F(SyncCycleTest, NeighbourFailuresAreWarningsOnly) {
  become_claimed();
  SyncNeighbours n = neighbours();
  n.repair_managed_mcp_prompt_and_skill = [](const std::filesystem::path&) -> foundation::Status {
    return foundation::fail_message("prompt file has api_key=abc");
  };
  n.load_provider_telemetry = [](const std::filesystem::path&, const std::filesystem::path&,
                                 std::chrono::nanoseconds) -> foundation::Result<std::optional<ProviderTelemetry>> {
    return foundation::fail_message(std::string(300, 'x'));
  };
  testing::LogCapture logs;
  auto result = run(n);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE((*result)->used_device_credential);
  EXPECT_EQ(logs.count("Managed MCP prompt/skill repair failed during cloud bridge sync; continuing"), 1u);
  EXPECT_TRUE(logs.contains("detail=<redacted>"));
  EXPECT_EQ(logs.count("Unable to refresh provider sync telemetry before upload; continuing with health-only "
                       "telemetry"),
            1u);
  EXPECT_TRUE(logs.contains(std::string(200, 'x') + "..."));
  EXPECT_FALSE(logs.contains(std::string(201, 'x')));
  EXPECT_EQ(bridge_state().last_error, std::nullopt);
  EXPECT_THAT(cloud_.requests_on(kTelemetryRoute).at(0).body, ::testing::Not(HasSubstr("provider")));
}

TEST_F(SyncCycleTest, ProviderSectionsReachTheReport) {
  become_claimed();
  SyncNeighbours n = neighbours();
  n.load_provider_telemetry = [](const std::filesystem::path&, const std::filesystem::path&,
                                 std::chrono::nanoseconds) -> foundation::Result<std::optional<ProviderTelemetry>> {
    return ProviderTelemetry{.sync = {.providers = {}, .selected_model = "m-1"}, .catalogs = {}};
  };
  ASSERT_TRUE(run(n).has_value());
  EXPECT_TRUE(cloud_.requests_on(kTelemetryRoute).at(0).body.ends_with(
      R"("providerSyncState":{"providers":[],"selectedModel":"m-1"},"providerCatalogs":[]})"));
}

TEST_F(SyncCycleTest, SyncedProvidersAreReportedWithoutTheirSecrets) {
  become_claimed();
  dir_.write("runtime/provider-config-state.json", R"({
  "providers": [{"kind": "open-ai", "providerId": "p-1", "settings": {"base_url": "https://api.example.test/v1"},
                 "secrets": {"api_key": "sk-planted-secret"}, "defaultModel": "m-1"}],
  "selectedProvider": "open-ai",
  "selectedModel": "m-1",
  "catalogs": [{"kind": "open-ai", "endpointLabel": "https://api.example.test/v1", "apiKeyState": "saved",
                "modelsRefreshedAtIso": "2025-12-13T00:00:00Z", "modelsRefreshedAtUnix": )" +
                                                          std::to_string(now() - 60) + R"(,
                "models": ["m-1", "m-2"]}],
  "lastAppliedAtUnix": 0
})");
  testing::LogCapture logs;
  run_outcome();
  EXPECT_FALSE(logs.contains("Unable to refresh provider sync telemetry")) << logs.text();
  const std::string body = cloud_.requests_on(kTelemetryRoute).at(0).body;
  EXPECT_TRUE(body.ends_with(
      R"("providerSyncState":{"providers":[{"kind":"open-ai","settings":{"base_url":"https://api.example.test/v1"},)"
      R"("secretFields":["api_key"],"defaultModel":"m-1"}],"selectedProvider":"open-ai","selectedModel":"m-1",)"
      R"("lastAppliedAtIso":"1970-01-01T00:00:00Z"},"providerCatalogs":[{"kind":"open-ai",)"
      R"("endpointLabel":"https://api.example.test/v1","apiKeyState":"saved",)"
      R"("modelsRefreshedAtIso":"2025-12-13T00:00:00Z","models":["m-1","m-2"]}]})"))
      << body;
  EXPECT_EQ(body.find("sk-planted-secret"), std::string::npos);
}

TEST_F(SyncCycleTest, TunnelRepublishingFollowsEverySavedPost) {
  become_claimed();
  SyncNeighbours n = neighbours();
  int calls = 0;
  std::optional<std::string> device_seen;
  n.bootstrap_published_application_tunnels = [&](const foundation::CloudSyncConfig& config) {
    ++calls;
    // It reads what the cycle has just saved.
    device_seen = cloud::load_cloud_bridge_state(config.bridge_state_path)->device_id;
    throw std::runtime_error("publisher registry poisoned");
  };

  // Accepted: nothing guards it; the failure ends the cycle.
  EXPECT_THROW((void)run(n), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(device_seen, "device-1");

  // Failed post: guarded, logged, and the outcome still comes back.
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(502, "{}"));
  testing::LogCapture logs;
  auto result = run(n);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ((*result)->pending_outbox_entries, 1u);
  EXPECT_EQ(logs.count("periodic tunnel health check panicked during telemetry failure; recovering"), 1u);
  EXPECT_TRUE(logs.contains("publisher registry poisoned"));

  // The failure's text is free text: a secret-looking one stays out of the log.
  n.bootstrap_published_application_tunnels = [&](const foundation::CloudSyncConfig&) {
    ++calls;
    throw std::runtime_error("tunnel token tt-991 rejected");
  };
  cloud_.script(std::string(kTelemetryRoute), FakeCloudResponse::json(502, "{}"));
  testing::LogCapture secret_logs;
  ASSERT_TRUE(run(n).has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(secret_logs.contains("error=<redacted>")) << secret_logs.text();
  EXPECT_FALSE(secret_logs.contains("tt-991"));

  // No credential: no re-publishing.
  std::filesystem::remove(inputs().cloud.bridge_state_path);
  ASSERT_TRUE(run(n).has_value());
  EXPECT_EQ(calls, 3);
}

TEST_F(SyncCycleTest, SaveKeepsAConcurrentCredentialChange) {
  become_claimed();
  // Another task swaps in a fresh credential while this cycle posts.
  const std::string fresh = cloud_.issue_credential();
  cloud_.on_request([&, done = false](const testing::FakeCloudRequest& r) mutable {
    if (done || r.route != kTelemetryRoute) return;
    done = true;
    CloudBridgeState swapped = bridge_state();
    swapped.device_credential = fresh;
    ASSERT_TRUE(cloud::save_cloud_bridge_state_changes(inputs().cloud.bridge_state_path, bridge_state(), swapped));
  });
  run_outcome();
  EXPECT_EQ(bridge_state().device_credential, fresh);
  EXPECT_EQ(bridge_state().last_telemetry_attempt_unix, now());
}

TEST_F(SyncCycleTest, AFileDamagedBeforeTheSaveKeepsTheDeviceIdentity) {
  become_claimed();
  const CloudBridgeState claimed = bridge_state();
  // While the cycle posts, the file is damaged beyond repair.
  cloud_.on_request([&, done = false](const testing::FakeCloudRequest& r) mutable {
    if (done || r.route != kTelemetryRoute) return;
    done = true;
    dir_.write("runtime/cloud-bridge-state.json", "{\"version\":");
  });
  testing::LogCapture logs;
  run_outcome();
  EXPECT_EQ(logs.count("cloud-bridge-state.json is corrupted beyond lenient repair; resetting to default state"), 1u);
  const CloudBridgeState saved = bridge_state();
  EXPECT_EQ(saved.device_id, claimed.device_id);
  EXPECT_EQ(saved.claim_code, claimed.claim_code);
  EXPECT_EQ(saved.claim_state, "claimed");
  EXPECT_EQ(saved.device_credential, claimed.device_credential);
  EXPECT_EQ(saved.last_telemetry_attempt_unix, now());
  // So the next cycle posts as the same device instead of registering again.
  cloud_.clear_requests();
  run_outcome();
  EXPECT_EQ(cloud_.request_count(kRegisterRoute), 0u);
  EXPECT_EQ(cloud_.request_count(kTelemetryRoute), 1u);
}

TEST_F(SyncCycleTest, TrailingBytesAreWarnedAboutOncePerPass) {
  become_claimed();
  const std::string record = testing::read_file(inputs().cloud.bridge_state_path);
  for (const bool with_credential : {true, false}) {
    // Without a credential the pass also reloads the file for one before it exchanges its token.
    CloudBridgeState state = bridge_state();
    if (!with_credential) state.device_credential.reset();
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs().cloud.bridge_state_path, state));
    dir_.write("runtime/cloud-bridge-state.json",
               testing::read_file(inputs().cloud.bridge_state_path) + "\n{\"version\": 2}\n");
    testing::LogCapture logs;
    run_outcome();
    EXPECT_EQ(logs.count("cloud-bridge-state.json had trailing bytes; parsed the leading value leniently"), 1u)
        << "credential held: " << with_credential;
    EXPECT_TRUE(bridge_state().device_credential.has_value());
    clock_.advance(std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace velk::daemon::sync
