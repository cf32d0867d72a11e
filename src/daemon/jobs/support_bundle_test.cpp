#include "daemon/jobs/support_bundle.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "daemon/foundation/clock.h"
#include "daemon/health/health_history.h"
#include "daemon/outbox/outbox_file.h"
#include "daemon/updates/update_history.h"
#include "daemon/updates/update_status.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudRemoteJob;

namespace fs = std::filesystem;
namespace json = common::json;
using testing::TempDir;

constexpr std::uint64_t kNow = 1765700000;
constexpr std::string_view kSource = "https://user:pw@updates.example/m.json?sig=abc";
constexpr std::string_view kShownSource = "https://<redacted>@updates.example/m.json?<redacted>";

// Planted in the inputs; none may reach the document.
const std::vector<testing::Secret> kSecrets = {
    {"device credential", "planted-device-credential-7f3a"},
    {"claim token", "planted-claim-token-91bc"},
    {"claim code", "PLANTED-CLAIM-CODE-4411"},
    {"wifi name", "Planted Home Wifi 5G"},
    {"credential exchange", "planted-exchange-nonce"},
    {"plan provider key", "planted-plan-api-key"},
    {"plan gateway token", "planted-plan-bot-token"},
    {"manifest password", "user:pw"},
    {"manifest signature", "sig=abc"},
};

health::RuntimeHealthSnapshot snapshot_at(std::uint64_t at) {
  health::RuntimeHealthSnapshot snapshot;
  snapshot.generated_at_unix = at;
  snapshot.overall = at % 120 == 0 ? health::RuntimeOverall::Degraded : health::RuntimeOverall::Healthy;
  snapshot.bootstrap = {true, common::ProvisioningStage::Connected, true, kNow - 5000};
  snapshot.resources.disk_mount = "/";
  snapshot.resources.memory_total_kib = 4000000;
  snapshot.runtime_artifacts.provider_kind = "open-ai";
  return snapshot;
}

// Snapshots one minute apart, the last at `newest`, oldest first as the file keeps them.
health::RuntimeHealthHistory history_of(std::size_t count, std::uint64_t newest) {
  health::RuntimeHealthHistory history;
  for (std::size_t i = count; i > 0; --i) history.snapshots.push_back(snapshot_at(newest - (i - 1) * 60));
  return history;
}

// The bundle's form of snapshots taken at `times`, in that order.
json::Value snapshot_trees(std::initializer_list<std::uint64_t> times) {
  json::Value list = json::Value::array();
  for (auto at : times) list.push_back(health::to_tree(snapshot_at(at)));
  return list;
}

updates::UpdateHistoryEntry history_entry(std::uint64_t at, std::optional<std::string> source, std::string state) {
  updates::UpdateHistoryEntry entry;
  entry.recorded_at_unix = at;
  entry.action = "check-for-updates";
  entry.state = std::move(state);
  entry.summary = "Checked for updates.";
  entry.manifest_source = std::move(source);
  entry.manifest_trust = entry.manifest_source ? "verified" : "unknown";
  entry.available_update_count = entry.manifest_source ? 1 : 0;
  return entry;
}

outbox::CloudOutboxEntry job_status_entry(std::string job, std::uint64_t at) {
  return outbox::outbox_entry::JobStatus{at, "dev-42", std::move(job), {"failed", 100, "Restart failed", std::nullopt}};
}

outbox::CloudOutboxEntry telemetry_entry(std::string device, std::uint64_t at) {
  telemetry::DeviceTelemetryIngestRequest request;
  request.health = "healthy";
  return outbox::outbox_entry::Telemetry{at, std::move(device), request};
}

// Every file below a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> files_below(const fs::path& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), root).string()] = {testing::read_file(entry.path()), entry.last_write_time()};
  }
  return files;
}

// Keys in ascending byte order in every object of the text, read in its written order.
bool keys_sorted_everywhere(const json::Ordered& value) {
  if (value.is_object()) {
    std::optional<std::string> previous;
    for (const auto& [key, member] : value.items()) {
      if (previous && !(*previous < key)) return false;
      if (!keys_sorted_everywhere(member)) return false;
      previous = key;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!keys_sorted_everywhere(element)) return false;
    }
  }
  return true;
}

// A device with every source present: 20 health snapshots, a plan with one enabled and one disabled
// gateway, checkpoints, two queued reports, and an update status and history naming a manifest
// source with a password and a signed query. Cases change one thing each.
struct BundleDevice {
  BundleDevice() {
    bootstrap_.version = 1;
    bootstrap_.device = {"velk-kitchen", "test-board", "SN-0042", "aa:bb:cc:dd:ee:ff", true};
    bootstrap_.provisioning = common::ProvisioningStage::Connected;
    bootstrap_.wifi = {"Planted Home Wifi 5G", false, "GB", "192.168.1.20", std::nullopt};
    bootstrap_.setup_complete = true;

    provisioner::InstallPlan plan;
    plan.version = 1;
    plan.draft_fingerprint = 77;
    plan.gateways = {
        {.id = "g1", .enabled = true, .kind = "telegram", .settings = {{"bot_token", "planted-plan-bot-token"}}},
        {.id = "g2", .kind = "slack"}};
    plan.llm_provider = provisioner::LlmProviderPlan{"anthropic", {{"api_key", "planted-plan-api-key"}}};
    plan_ = plan;

    current_ = snapshot_at(kNow - 30);

    bridge_.device_id = "dev-42";
    bridge_.device_name = "Kitchen Pi";
    bridge_.claim_code = "PLANTED-CLAIM-CODE-4411";
    bridge_.claim_state = "claimed";
    bridge_.claim_token = "planted-claim-token-91bc";
    bridge_.credential_exchange_path = "/api/v1/devices/dev-42/credential-exchange?nonce=planted-exchange-nonce";
    bridge_.device_credential = "planted-device-credential-7f3a";
    bridge_.credential_header_name = "x-velk-device-credential";
    bridge_.registered_at_unix = kNow - 86400;
    bridge_.last_telemetry_accepted_unix = kNow - 60;
    bridge_.last_error = "Telemetry upload failed: HTTP 502";

    job_ = {"job-support-1", "dev-42", "collect-support-bundle", "running", 0, "2026-12-14T08:00:00Z",
            "2026-12-14T08:00:01Z", "Collect a support bundle", std::nullopt};

    write_health_history(history_of(20, kNow - 60));
    write_update_status();
    write_update_history(7, {history_entry(kNow - 7200, std::nullopt, "unconfigured"),
                             history_entry(kNow - 300, std::string(kSource), "succeeded")});
    write_checkpoints(77);
    write_outbox({job_status_entry("job-0", kNow - 500), job_status_entry("job-1", kNow - 400)},
                 {{"job-status:dev-42:job-0", kNow + 120}, {"job-status:dev-42:job-1", kNow}});
  }

  fs::path runtime() const { return dir_ / "runtime"; }
  fs::path status_path() const { return runtime() / "update-status.json"; }
  fs::path health_history_path() const { return runtime() / "health-history.json"; }
  fs::path outbox_path() const { return runtime() / "cloud-outbox.json"; }
  fs::path setup_root() const { return dir_ / "setup"; }

  void write_health_history(const health::RuntimeHealthHistory& history) {
    ASSERT_TRUE(health::save_health_history(health_history_path(), history));
  }
  void write_update_status() {
    updates::UpdateStatus status;
    status.checked_at_unix = kNow - 300;
    status.manifest_source = std::string(kSource);
    status.status = "update-available";
    status.summary = "1 component can be updated.";
    status.manifest_trust = "verified";
    status.signing_key_id = "release-2026";
    status.trust_summary = "Manifest signature verified.";
    status.components = {{"velk-daemon", "1.4.0", "1.5.0", true, "https://updates.example/velk-daemon-1.5.0.tar.gz",
                          "sha256+signed-manifest", std::nullopt}};
    ASSERT_TRUE(updates::save_update_status(status_path(), status));
  }
  void write_update_history(std::uint16_t version, std::vector<updates::UpdateHistoryEntry> entries) {
    dir_.write("runtime/update-history.json", json::to_pretty(updates::UpdateHistory{version, std::move(entries)}));
  }
  void write_checkpoints(std::uint64_t fingerprint) {
    dir_.write("setup/phase3/checkpoints.json",
               R"({"version": 1, "draft_fingerprint": )" + std::to_string(fingerprint) +
                   R"(, "generated_at_unix": 1765600000, "completed_steps": {"prepare-workspace": 1765600010,
                   "write-install-plan": 1765600020}})");
  }
  void write_outbox(std::vector<outbox::CloudOutboxEntry> entries,
                    std::vector<std::pair<std::string, std::uint64_t>> retry_due) {
    outbox::CloudOutbox outbox;
    outbox.entries = std::move(entries);
    for (const auto& [key, due] : retry_due) outbox.retry[key] = {1, due, kNow - 10, "HTTP 503"};
    ASSERT_TRUE(outbox::save_cloud_outbox(outbox_path(), outbox));
  }

  std::string build(const fs::path& status = {}) {
    const fs::path health_path = health_history_path();
    const fs::path status_file = status.empty() ? status_path() : status;
    const fs::path setup = setup_root();
    auto text = build_support_bundle_artifact({health_path, status_file, bootstrap_, plan_, setup, current_, bridge_,
                                               job_, "Kitchen Pi"});
    EXPECT_TRUE(text) << (text ? "" : text.error().to_string());
    return text ? *text : std::string();
  }
  json::Value build_value(const fs::path& status = {}) {
    auto value = json::parse_value(build(status));
    EXPECT_TRUE(value) << (value ? "" : value.error().text);
    return value ? *value : json::Value();
  }

  TempDir dir_{"velk-bundle"};
  common::BootstrapState bootstrap_;
  std::optional<provisioner::InstallPlan> plan_;
  health::RuntimeHealthSnapshot current_;
  cloud::CloudBridgeState bridge_;
  CloudRemoteJob job_;
};

class SupportBundleTest : public ::testing::Test {
 protected:
  foundation::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  foundation::ScopedClock use_clock_{clock_};
};

TEST_F(SupportBundleTest, DocumentOfAFullDeviceMatchesTheGoldenFile) {
  BundleDevice device;
  const auto before = files_below(device.dir_.path());
  const std::string text = device.build();

  // Temporary paths differ per run; the golden file holds "{root}" in their place.
  std::string shown = text;
  const std::string root = device.dir_.path().string();
  for (auto at = shown.find(root); at != std::string::npos; at = shown.find(root, at)) shown.replace(at, root.size(), "{root}");
  const fs::path golden = fs::path(VELK_JOBS_TESTDATA_DIR) / "support_bundle.json";
  if (std::getenv("VELK_UPDATE_GOLDEN")) testing::write_file(golden, shown);
  EXPECT_EQ(shown, testing::read_file(golden));

  EXPECT_FALSE(text.ends_with('\n'));
  auto ordered = json::parse_ordered(text);
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(keys_sorted_everywhere(*ordered));
  EXPECT_EQ(json::dump_pretty(*ordered), text);
  EXPECT_TRUE(testing::secrets_absent(text, kSecrets));
  EXPECT_EQ((*ordered)["updateStatus"]["manifest_source"], kShownSource);
  EXPECT_EQ((*ordered)["updateHistory"]["entries"][1]["manifest_source"], kShownSource);
  EXPECT_EQ(files_below(device.dir_.path()), before);
}

TEST_F(SupportBundleTest, MissingAndBrokenSourcesGiveTheirEmptyForms) {
  struct Case {
    std::string name;
    std::function<void(BundleDevice&)> arrange;
    std::vector<std::pair<std::string, json::Value>> expected;  // JSON pointer -> value
  };
  const json::Value empty_history = json::Value::parse(R"({"entries": [], "version": 1})");
  const std::vector<Case> cases = {
      {"three health snapshots, newest first",
       [](auto& t) { t.write_health_history(history_of(3, kNow - 60)); },
       {{"/recentHealthHistory", snapshot_trees({kNow - 60, kNow - 120, kNow - 180})}}},
      {"no health history", [](auto& t) { fs::remove(t.health_history_path()); },
       {{"/recentHealthHistory", json::Value::array()}}},
      {"corrupt health history", [](auto& t) { t.dir_.write("runtime/health-history.json", R"({"version": 2, )"); },
       {{"/recentHealthHistory", json::Value::array()}}},
      {"health history is a folder",
       [](auto& t) {
         fs::remove(t.health_history_path());
         fs::create_directory(t.health_history_path());
       },
       {{"/recentHealthHistory", json::Value::array()}}},
      {"no update status", [](auto& t) { fs::remove(t.status_path()); }, {{"/updateStatus", nullptr}}},
      {"corrupt update status", [](auto& t) { t.dir_.write("runtime/update-status.json", R"({"version": 1})"); },
       {{"/updateStatus", nullptr}}},
      {"no update history", [](auto& t) { fs::remove(t.dir_ / "runtime/update-history.json"); },
       {{"/updateHistory", empty_history}}},
      {"corrupt update history", [](auto& t) { t.dir_.write("runtime/update-history.json", "[1, 2"); },
       {{"/updateHistory", empty_history}}},
      {"update history of version 7", [](auto& t) { t.write_update_history(7, {}); },
       {{"/updateHistory", empty_history}}},
      {"empty Wi-Fi name", [](auto& t) { t.bootstrap_.wifi.ssid = ""; },
       {{"/bootstrapState/wifi/ssid", "<redacted>"}, {"/bootstrapState/wifi/ssidPresent", true}}},
      {"no Wi-Fi name", [](auto& t) { t.bootstrap_.wifi.ssid.reset(); },
       {{"/bootstrapState/wifi/ssid", nullptr}, {"/bootstrapState/wifi/ssidPresent", false}}},
      {"no install plan", [](auto& t) { t.plan_.reset(); },
       {{"/runtimePlan", json::Value::parse(R"({"enabledGateways": [], "providerKind": "open-ai"})")},
        {"/phase3Checkpoints",
         json::Value::parse(R"({"checkpoints": [], "note": "Install plan is not present, so Phase 3 checkpoint )"
                            R"(status is unavailable."})")}}},
      {"plan without a provider", [](auto& t) { t.plan_->llm_provider.reset(); },
       {{"/runtimePlan/providerKind", "open-ai"}}},
      {"no provider anywhere",
       [](auto& t) {
         t.plan_.reset();
         t.current_.runtime_artifacts.provider_kind.reset();
       },
       {{"/runtimePlan/providerKind", nullptr}}},
      {"corrupt checkpoints", [](auto& t) { t.dir_.write("setup/phase3/checkpoints.json", "{"); },
       {{"/phase3Checkpoints/checkpoints", json::Value::array()},
        {"/phase3Checkpoints/note",
         "Unable to read Phase 3 checkpoints: JSON error: EOF while parsing an object at line 1 column 1"}}},
      {"checkpoints of another draft", [](auto& t) { t.write_checkpoints(78); },
       {{"/phase3Checkpoints/checkpoints/0/completed", false},
        {"/phase3Checkpoints/checkpoints/10/name", "activate-managed-gateway"},
        {"/phase3Checkpoints/note", nullptr}}},
      {"no outbox", [](auto& t) { fs::remove(t.outbox_path()); },
       {{"/cloudBridge/outbox/present", false},
        {"/cloudBridge/outbox/pendingEntryCount", 0},
        {"/cloudBridge/outbox/pendingKinds", json::Value::array()},
        {"/cloudBridge/outbox/oldestQueuedAtUnix", nullptr},
        {"/cloudBridge/outbox/note", "Cloud replay outbox has not been written yet."}}},
      {"outbox of invalid JSON", [](auto& t) { t.dir_.write("runtime/cloud-outbox.json", "{"); },
       {{"/cloudBridge/outbox/present", true},
        {"/cloudBridge/outbox/pendingEntryCount", 0},
        {"/cloudBridge/outbox/note", "Unable to read cloud replay outbox: JSON error: EOF while parsing an object at "
                                     "line 1 column 1; moved it aside to {outbox}.corrupt and started a fresh outbox."}}},
      {"outbox without entries", [](auto& t) { t.write_outbox({}, {}); },
       {{"/cloudBridge/outbox/present", true},
        {"/cloudBridge/outbox/pendingEntryCount", 0},
        {"/cloudBridge/outbox/newestQueuedAtUnix", nullptr},
        {"/cloudBridge/outbox/note", "Cloud replay outbox is empty."}}},
      {"outbox kinds telemetry, job-status, telemetry",
       [](auto& t) {
         t.write_outbox({telemetry_entry("dev-a", kNow - 9), job_status_entry("job-2", kNow - 8),
                         telemetry_entry("dev-b", kNow - 7)},
                        {});
       },
       {{"/cloudBridge/outbox/pendingEntryCount", 3},
        {"/cloudBridge/outbox/pendingKinds", json::Value::parse(R"(["job-status", "telemetry"])")},
        {"/cloudBridge/outbox/oldestQueuedAtUnix", kNow - 9},
        {"/cloudBridge/outbox/newestQueuedAtUnix", kNow - 7},
        {"/cloudBridge/outbox/note", nullptr}}},
      {"retry due at the moment of reading",
       [](auto& t) { t.write_outbox({job_status_entry("job-0", kNow - 500)}, {{"job-status:dev-42:job-0", kNow}}); },
       {{"/cloudBridge/outbox/retryingEntryCount", 0}, {"/cloudBridge/outbox/oldestRetryNotBeforeUnix", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleDevice device;
    c.arrange(device);
    const std::string text = device.build();
    const std::string outbox = device.outbox_path().string();
    auto bundle = json::parse_value(text);
    ASSERT_TRUE(bundle);
    for (auto [pointer, value] : c.expected) {
      if (value.is_string()) {
        std::string expected = value.get<std::string>();
        if (auto at = expected.find("{outbox}"); at != std::string::npos) expected.replace(at, 8, outbox);
        value = expected;
      }
      const json::Value::json_pointer at(pointer);
      ASSERT_TRUE(bundle->contains(at)) << pointer;
      EXPECT_EQ((*bundle)[at], value) << pointer;
    }
  }
}

TEST_F(SupportBundleTest, BareStatusPathReadsHistoryAndOutboxFromTheWorkingDirectory) {
  BundleDevice device;
  const fs::path previous = fs::current_path();
  fs::current_path(device.runtime());
  const json::Value bundle = device.build_value("update-status.json");
  fs::current_path(previous);
  EXPECT_EQ(bundle["updateStatus"]["manifest_source"], kShownSource);
  EXPECT_EQ(bundle["updateHistory"]["entries"].size(), 2u);
  EXPECT_EQ(bundle["cloudBridge"]["outbox"]["path"], "cloud-outbox.json");
  EXPECT_EQ(bundle["cloudBridge"]["outbox"]["pendingEntryCount"], 2);
}

}  // namespace
}  // namespace velk::daemon::jobs
