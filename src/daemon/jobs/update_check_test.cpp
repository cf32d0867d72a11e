// The "check-for-updates" job against the fake HTTPS update server, with the status and history
// files on disk.
#include "daemon/jobs/update_check.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/foundation/state_writes.h"
#include "daemon/updates/update_history.h"
#include "daemon/updates/update_paths.h"
#include "daemon/updates/update_status.h"
#include "testing/fake_update_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/update_signing.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;

using ::testing::HasSubstr;

// One CA for the whole test process. The HTTP client reads its trust store once, on the first
// request of any test in this binary, so the CA is made before the tests start: by a global
// environment, which runs once main has given the program its own temporary folder.
const testing::TestCa& process_ca() {
  static testing::TempDir folder("velk-check-ca");
  static testing::TestCa ca(folder.path());
  static const bool trusted = [] { return ::setenv("SSL_CERT_FILE", ca.certificate_path().c_str(), 1) == 0; }();
  (void)trusted;
  return ca;
}

class ProcessCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { process_ca(); }
};
[[maybe_unused]] const auto* const kProcessCa = ::testing::AddGlobalTestEnvironment(new ProcessCaEnvironment);

std::string manifest(const std::vector<std::pair<std::string, std::string>>& components) {
  std::string rows;
  for (const auto& [name, version] : components) {
    if (!rows.empty()) rows += ",";
    rows += R"({"component":")" + name + R"(","latestVersion":")" + version +
            R"(","artifactUrl":"https://u.test/a","sha256":"ab12"})";
  }
  return R"({"schemaVersion":1,"components":[)" + rows + "]}";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    config_.update_status_path = dir_ / "runtime/update-status.json";
    config_.daemon_binary_path = dir_ / "bin/velk-daemon";
    config_.local_api_binary_path = dir_ / "bin/velk-local-api";
    config_.ble_binary_path = dir_ / "bin/velk-ble";
    config_.local_discovery_helper_path = dir_ / "sbin/configure_local_discovery.sh";
    config_.setup_ui_root = dir_ / "www/browser";
    config_.setup_ui_nginx_config_path = dir_ / "nginx/site.conf";
    config_.managed_service_unit_dir = dir_ / "units";
    config_.update_timeout = std::chrono::seconds(10);
    dir_.write("www/browser/velk-artifact.json", R"({"component":"setup-ui","version":"2.0.0"})");
  }

  foundation::Result<CloudJobCompletion> check() { return run_update_check(config_, ondrel_version_, "dev"); }

  updates::UpdateStatus status() const {
    auto loaded = updates::load_update_status(config_.update_status_path);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : updates::UpdateStatus{};
  }
  std::vector<updates::UpdateHistoryEntry> history() const {
    const auto path = updates::update_history_path(config_.update_status_path);
    if (!std::filesystem::exists(path)) return {};
    return updates::parse_update_history(testing::read_file(path))->entries;
  }

  testing::TempDir dir_{"velk-update-check"};
  testing::FakeUpdateServer server_{process_ca()};
  foundation::RuntimeDaemonConfig config_;
  std::optional<std::string> ondrel_version_ = "1.5.0";
};

TEST_F(UpdateCheckTest, NoSourceSavesTheUnconfiguredStatus) {
  for (const std::optional<std::string>& source : {std::optional<std::string>{}, std::optional<std::string>(""),
                                                 std::optional<std::string>(" \t\n")}) {
    config_.update_manifest_source = source;
    const auto before = history().size();
    auto done = check();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded", .summary = "No update manifest is configured for dev."}));
    const auto saved = status();
    EXPECT_EQ(saved.status, "unconfigured");
    EXPECT_EQ(saved.manifest_source, std::nullopt);
    EXPECT_EQ(saved.summary, "Update metadata is unavailable because no manifest source is configured.");
    EXPECT_EQ(saved.manifest_trust, "unknown");
    EXPECT_EQ(saved.note, "Set VELK_ONDREL_UPDATE_MANIFEST_SOURCE to an HTTPS URL or local JSON file.");
    EXPECT_GT(saved.checked_at_unix, 0u);
    const auto entries = history();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().action, "check-for-updates");
    EXPECT_EQ(entries.back().state, "unconfigured");
    EXPECT_EQ(entries.back().summary, "No update manifest is configured for dev.");
    EXPECT_EQ(entries.back().note, saved.note);
  }
}

TEST_F(UpdateCheckTest, AManifestThatFailsToLoadIsAFailedCompletion) {
  const auto key = testing::make_ed25519_key_pair();
  const auto other = testing::make_ed25519_key_pair();
  config_.update_trust_public_key_path = dir_.write("trust.pub", testing::trust_key_file_text(key.public_key));
  server_.serve("/bad-signature.json", {200, testing::signed_manifest_envelope(other, manifest({})), {}});
  struct Case {
    std::string path;
    std::string verdict;
  };
  for (const Case& c : std::vector<Case>{{"/bad-signature.json", "rejected"}, {"/missing.json", "error"}}) {
    SCOPED_TRACE(c.path);
    // Surrounding blanks are not part of the source.
    config_.update_manifest_source = "  " + server_.https_url(c.path) + "\n";
    const auto before = history().size();
    auto done = check();
    ASSERT_TRUE(done) << done.error().to_string();
    const auto saved = status();
    EXPECT_EQ(saved.status, "error");
    EXPECT_EQ(saved.manifest_source, server_.https_url(c.path));
    EXPECT_EQ(saved.manifest_trust, c.verdict);
    EXPECT_FALSE(saved.summary.empty());
    EXPECT_LE(saved.summary.size(), 203u);
    EXPECT_EQ(saved.trust_summary, saved.summary);
    EXPECT_EQ(saved.warnings, std::vector<std::string>{saved.summary});
    EXPECT_EQ(saved.signing_key_id, std::nullopt);
    EXPECT_TRUE(saved.components.empty());
    EXPECT_EQ(saved.note, "The last update refresh failed before any install step ran.");
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "failed", .summary = "Check updates failed on dev: " + saved.summary}));
    const auto entries = history();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().state, "failed");
    EXPECT_EQ(entries.back().summary, done->summary);
  }
}

TEST_F(UpdateCheckTest, LongAndSecretLookingLoadErrorsAreCutAndRedacted) {
  // A local source: its read error quotes the path, long here.
  const std::string long_path = (dir_ / std::string(240, 'm')).string();
  config_.update_manifest_source = long_path;
  ASSERT_TRUE(check());
  EXPECT_EQ(status().summary.size(), 203u);
  EXPECT_THAT(status().summary, ::testing::EndsWith("..."));

  config_.update_manifest_source = (dir_ / "token-manifest.json").string();
  ASSERT_TRUE(check());
  EXPECT_EQ(status().summary, "<redacted>");
  EXPECT_EQ(history().back().summary, "Check updates failed on dev: <redacted>");
}

TEST_F(UpdateCheckTest, LoadedManifestCountsAvailableUpdates) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> components;
    std::string summary;
  };
  const std::vector<Case> cases{
      {{{"ondrel-agent", "1.5.0"}}, "No updates available for dev."},
      {{{"ondrel-agent", "2.0.0"}}, "1 update is available for dev."},
      {{{"ondrel-agent", "2.0.0"}, {"velk-ondrel-setup-ui", "2.0.1"}}, "2 updates are available for dev."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].summary);
    const std::string path = "/m" + std::to_string(i) + ".json";
    server_.serve(path, {200, manifest(cases[i].components), {}});
    config_.update_manifest_source = server_.https_url(path);
    const auto before = history().size();
    auto done = check();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded", .summary = cases[i].summary}));
    const auto saved = status();
    EXPECT_EQ(saved.manifest_source, server_.https_url(path));
    EXPECT_EQ(saved.manifest_trust, "unsigned");
    EXPECT_EQ(saved.components.size(), cases[i].components.size());
    EXPECT_EQ(saved.components.at(0).current_version, "1.5.0");  // the snapshot's runtime version
    const auto entries = history();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().state, "succeeded");
    EXPECT_EQ(entries.back().summary, cases[i].summary);
    EXPECT_EQ(entries.back().note, std::nullopt);
    EXPECT_EQ(entries.back().available_update_count, i);
  }
}

// The check ran: its outcome is the job's report, and the status the disk refuses is held for the
// telemetry (which reads it) and written once the disk takes it.
TEST_F(UpdateCheckTest, AnUnwritableStatusFileIsHeldAndTheJobReportsTheCheck) {
  foundation::forget_state_writes();
  config_.update_manifest_source = std::nullopt;
  ASSERT_TRUE(check());
  const auto history_path = updates::update_history_path(config_.update_status_path);
  const std::size_t entries_before = updates::load_update_history(history_path).value().entries.size();
  std::filesystem::remove(config_.update_status_path);
  std::filesystem::create_directories(config_.update_status_path / "taken");  // a folder in the file's place
  auto done = check();
  auto status = updates::load_update_status(config_.update_status_path);
  foundation::forget_state_writes();
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_TRUE(status->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(config_.update_status_path / "taken"));
  EXPECT_EQ(updates::load_update_history(history_path).value().entries.size(), entries_before + 1);
}

}  // namespace
}  // namespace velk::daemon::jobs
