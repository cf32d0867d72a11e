#include "daemon/updates/update_status_builder.h"

#include <gtest/gtest.h>

#include "daemon/updates/update_paths.h"
#include "testing/fake_bin.h"
#include "testing/temp_dir.h"

namespace velk::daemon::updates {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(NewerVersion, ComparesDigitGroups) {
  struct Case {
    std::string current, latest;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.2.0", "1.2", false},      {"1.9.9", "1.10.0", true}, {"2.0", "1.9", false},
      {"velk-ble 2.1.0", "2.1.1", true}, {"0.1.0", "nightly", false}, {"ok", "1.0.0", false},
      {"1.2", "1.2.0.1", true},     {"1.2.3", "1.2.3", false}, {"v1-rc2", "1.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer_version_advertised(c.current, c.latest), c.newer) << c.current << " -> " << c.latest;
}

UpdateManifestComponent advertised(std::string name, std::string latest, std::optional<std::string> sha = "ab12",
                                   std::optional<std::string> url = "https://u.test/a") {
  return UpdateManifestComponent{std::move(name), std::move(latest), std::move(url), std::move(sha), std::nullopt, std::nullopt};
}

class StatusBuilder : public ::testing::Test {
 protected:
  StatusBuilder() {
    paths_.daemon_binary = bin_.program_path("velk-daemon");
    paths_.local_api_binary = bin_.program_path("velk-local-api");
    paths_.ble_binary = bin_.program_path("velk-ble");
    paths_.local_discovery_helper = dir_ / "sbin/configure_local_discovery.sh";
    paths_.setup_ui_root = dir_ / "www/browser";
    paths_.setup_ui_nginx_config = dir_ / "nginx/velk-ondrel-setup-ui.conf";
    paths_.managed_unit_dir = dir_.mkdir("units");
    paths_.version_time_limit = 60s;  // never reached by the programs that answer; a busy host may be slow to start them
  }
  UpdateStatus build(const std::vector<UpdateManifestComponent>& components, const ManifestTrust& trust,
                     std::optional<std::string> ondrel = std::nullopt) {
    return build_update_status("https://u.test/m.json", 1765584000, components, trust, ondrel, paths_);
  }
  const UpdateComponentStatus& row(const UpdateStatus& status, std::string_view name) {
    for (const auto& r : status.components) {
      if (r.component == name) return r;
    }
    throw std::runtime_error("no row " + std::string(name));
  }

  TempDir dir_;
  testing::FakeBin bin_;
  InstalledComponentPaths paths_;
  ManifestTrust verified_{"verified", "K", "Verified signed update manifest with key K.", {}};
};

TEST_F(StatusBuilder, EveryKindFromItsSource) {
  bin_.program("velk-daemon").on({"--version"}).stdout("\nvelk-daemon 0.3.0\nbuilt today\n");
  bin_.program("velk-local-api").on({"--version"}).stderr("velk-local-api 1.0.0\n");  // stderr when stdout is empty
  bin_.program("velk-ble").on({"--version"}).stderr("no such option").exit(2);
  dir_.write("www/browser/velk-artifact.json", R"({"component": "setup-ui", "version": "2.0.0", "extra": 1})");
  dir_.write("nginx/velk-ondrel-setup-ui-nginx-config.json", R"({"component": "x", "version": "1.0.0", "artifactKind": "k"})");
  dir_.write("units/velk-ondrel-managed-units.json", "{not json");
  for (const char* unit : {"velk-ondrel-daemon.service", "velk-ondrel-local-api.service", "velk-ondrel-ble.service"}) {
    dir_.write(std::string("units/") + unit, "[Unit]\n");
  }
  const std::vector<UpdateManifestComponent> components = {
      advertised("velk-ondrel-daemon.service", "0.4.0"),
      advertised("ondrel-agent", "2.0.0"),
      advertised("velk-ondrel-local-api", "1.0.0", "  "),
      advertised("velk-ble", "3.0.0", std::nullopt, std::nullopt),
      advertised("configure_local_discovery.sh", "1.0.0"),
      advertised("velk-ondrel-setup-ui", "2.0.1"),
      advertised("setup-ui-nginx-config", "1.0.0"),
      advertised("device-service-units", "1.0.0"),
      advertised("Velk-Daemon", "9.0.0"),
  };
  const auto status = build(components, verified_, "1.5.0");

  struct Expect {
    std::string name;
    std::optional<std::string> current;
    bool available;
    std::string integrity;
  };
  const std::vector<Expect> expected = {
      {.name = "velk-ondrel-daemon.service", .current = "velk-daemon 0.3.0", .available = true,
       .integrity = "sha256+signed-manifest+artifact-provenance"},
      {.name = "ondrel-agent", .current = "1.5.0", .available = true,
       .integrity = "sha256+signed-manifest+artifact-provenance"},
      {.name = "velk-ondrel-local-api", .current = "velk-local-api 1.0.0", .available = false, .integrity = "missing"},
      {.name = "velk-ble", .available = false, .integrity = "missing"},
      {.name = "configure_local_discovery.sh", .available = false,
       .integrity = "sha256+signed-manifest+artifact-provenance"},
      {.name = "velk-ondrel-setup-ui", .current = "2.0.0", .available = true,
       .integrity = "sha256+signed-manifest+artifact-provenance"},
      {.name = "setup-ui-nginx-config", .current = "1.0.0", .available = false,
       .integrity = "sha256+signed-manifest+artifact-provenance"},
      {.name = "device-service-units",
       .available = true,
       .integrity = "sha256+signed-manifest+artifact-provenance"},                         // units present
      {.name = "Velk-Daemon", .available = false, .integrity = "sha256+signed-manifest"},  // names match exactly
  };
  ASSERT_EQ(status.components.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = status.components[i];
    EXPECT_EQ(r.component, expected[i].name);
    EXPECT_EQ(r.current_version, expected[i].current) << r.component;
    EXPECT_EQ(r.available, expected[i].available) << r.component;
    EXPECT_EQ(r.integrity, expected[i].integrity) << r.component;
    EXPECT_EQ(r.latest_version, components[i].latest_version);
    EXPECT_EQ(r.artifact_url, components[i].artifact_url);
  }
  EXPECT_EQ(status.status, "update-available");
  EXPECT_EQ(status.summary,
            "Verified signed update manifest with key K. 4 component updates are available from the current update manifest.");
  EXPECT_EQ(status.warnings,
            std::vector<std::string>{"Update manifest component 'velk-ondrel-local-api' is missing sha256 integrity metadata."});
  EXPECT_EQ(status.manifest_trust, "verified");
  EXPECT_EQ(status.signing_key_id, "K");
  EXPECT_EQ(status.trust_summary, verified_.summary);
  EXPECT_EQ(status.manifest_source, "https://u.test/m.json");
  EXPECT_EQ(status.checked_at_unix, 1765584000u);
  EXPECT_EQ(status.note, std::nullopt);
  EXPECT_EQ(bin_.call_lines("velk-daemon"), std::vector<std::string>{"--version"});
}

TEST_F(StatusBuilder, ExistenceTestsWithoutVersions) {
  const ManifestTrust unverified{"signature-unverified", "K", "Loaded.", {"Not verified."}};
  const std::vector<UpdateManifestComponent> components = {
      advertised("velk-daemon", "0.2.0"),  // binary missing: 0.1.0
      advertised("ondrel-agent", "2.0.0"),
      advertised("local-discovery-helper", "1.0.0"),
      advertised("setup-ui", "1.0.0"),
      advertised("velk-ondrel-setup-ui-nginx-config", "1.0.0"),
      advertised("device-service-units", "1.0.0"),
  };
  auto before = build(components, unverified);
  EXPECT_EQ(row(before, "velk-daemon").current_version, "0.1.0");
  EXPECT_TRUE(row(before, "velk-daemon").available);
  EXPECT_EQ(row(before, "velk-daemon").integrity, "sha256+artifact-provenance");
  EXPECT_EQ(row(before, "ondrel-agent").current_version, std::nullopt);
  for (const char* name : {"ondrel-agent", "local-discovery-helper", "setup-ui", "velk-ondrel-setup-ui-nginx-config",
                           "device-service-units"}) {
    EXPECT_FALSE(row(before, name).available) << name;
  }
  EXPECT_EQ(before.summary, "Loaded. 1 component update is available from the current update manifest.");
  EXPECT_EQ(before.warnings, std::vector<std::string>{"Not verified."});

  dir_.write("sbin/configure_local_discovery.sh", "#!/bin/sh\n");  // not executable: no version, but present
  dir_.mkdir("www/browser");
  dir_.write("nginx/velk-ondrel-setup-ui.conf", "server {}\n");
  dir_.write("units/velk-ondrel-daemon.service", "");
  dir_.write("units/velk-ondrel-local-api.service", "");
  auto after = build(components, unverified);
  for (const char* name : {"local-discovery-helper", "setup-ui", "velk-ondrel-setup-ui-nginx-config"}) {
    EXPECT_TRUE(row(after, name).available) << name;
  }
  EXPECT_FALSE(row(after, "device-service-units").available);  // one unit file missing
  dir_.mkdir("units/velk-ondrel-ble.service");                  // a folder is not a unit file
  EXPECT_FALSE(row(build(components, unverified), "device-service-units").available);
}

TEST_F(StatusBuilder, NoComponentsAndMissingIntegrity) {
  const ManifestTrust unsigned_trust{"unsigned", std::nullopt, "Unsigned.", {"W1"}};
  auto empty = build({}, unsigned_trust);
  EXPECT_EQ(empty.status, "current");
  EXPECT_TRUE(empty.components.empty());
  EXPECT_EQ(empty.summary, "Unsigned. No newer versions were advertised by the current update manifest.");

  auto status = build({advertised("a", "1", std::nullopt), advertised("b", "1", std::nullopt, std::nullopt),
                       advertised("c", "1", std::nullopt, " ")},
                      unsigned_trust);
  EXPECT_EQ(status.warnings, (std::vector<std::string>{"W1", "Update manifest component 'a' is missing sha256 integrity metadata."}));
  for (const auto& r : status.components) EXPECT_EQ(r.integrity, "missing");
}

TEST_F(StatusBuilder, ProgramThatNeverExitsGivesNoVersion) {
  paths_.version_time_limit = 500ms;
  const auto never = dir_ / "never";
  bin_.program("velk-daemon").on({"--version"}).wait_for_file(never);
  bin_.program("velk-local-api").on({"--version"}).wait_for_file(never);
  auto status = build({advertised("velk-daemon", "0.2.0"), advertised("velk-local-api", "1.0.0")}, verified_);
  EXPECT_EQ(row(status, "velk-daemon").current_version, "0.1.0");
  EXPECT_EQ(row(status, "velk-local-api").current_version, std::nullopt);

  auto query = query_program_version(paths_.local_api_binary.string(), 500ms);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().to_string(), paths_.local_api_binary.string() + " --version did not exit within 500ms");
}

TEST(UpdatePaths, FoldersOfStatusAndNginxFiles) {
  const std::vector<std::pair<std::string, std::string>> history = {
      {"/x/update-status.json", "/x/update-history.json"},
      {"update-status.json", "update-history.json"},
      {"", "/var/lib/velk-ondrel/runtime/update-history.json"},
      {"/", "/var/lib/velk-ondrel/runtime/update-history.json"},
  };
  for (const auto& [status, expected] : history) EXPECT_EQ(update_history_path(status).string(), expected) << status;
  EXPECT_EQ(setup_ui_nginx_config_metadata_path("/etc/nginx/site.conf").string(),
            "/etc/nginx/velk-ondrel-setup-ui-nginx-config.json");
  EXPECT_EQ(setup_ui_nginx_config_metadata_path("site.conf").string(), "velk-ondrel-setup-ui-nginx-config.json");
  EXPECT_EQ(setup_ui_nginx_config_metadata_path("/").string(), "velk-ondrel-setup-ui-nginx-config.json");
}

}  // namespace
}  // namespace velk::daemon::updates
