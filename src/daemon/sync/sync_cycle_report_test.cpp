// One cloud sync cycle, run blocking against the fake cloud: what the report carries from the
// update status file and the providers, and the neighbours' faults (repairs, provider telemetry,
// tunnel re-publishing) taken as warnings.
#include "daemon/sync/sync_cycle.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/sync/sync_cycle_test_support.h"
#include "testing/cloud_routes.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace velk::daemon::sync {
namespace {

using namespace test_support;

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

}  // namespace
}  // namespace velk::daemon::sync
