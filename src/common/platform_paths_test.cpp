#include "common/platform_paths.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace velk::common::platform_paths {
namespace {

// Sets or unsets VELK_ONDREL_DATA_ROOT for one test and restores it afterwards.
class DataRootEnv {
 public:
  explicit DataRootEnv(const std::optional<std::string>& value) {
    if (value) {
      env_.set(kDataRootVariable, *value);
    } else {
      env_.unset(kDataRootVariable);
    }
  }

 private:
  velk::testing::ScopedEnv env_;
};

struct RootedCase {
  std::string label;
  std::optional<std::string> env;  // none: unset
  std::string root;
  std::string setup_root;
  std::string state_file;
  std::string complete_marker;
  std::string update_status;
  std::string health_history;
};

class RootedPathsTest : public ::testing::TestWithParam<RootedCase> {};

TEST_P(RootedPathsTest, FollowDataRootVariable) {
  const RootedCase& c = GetParam();
  DataRootEnv env(c.env);
  EXPECT_EQ(velk_root_from_env().string(), c.root);
  EXPECT_EQ(default_disk_mount().string(), c.root);
  EXPECT_EQ(default_setup_root().string(), c.setup_root);
  EXPECT_EQ(default_state_file().string(), c.state_file);
  EXPECT_EQ(bootstrap_complete_marker().string(), c.complete_marker);
  EXPECT_EQ(default_update_status_path().string(), c.update_status);
  EXPECT_EQ(default_health_history_path().string(), c.health_history);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootedPathsTest,
    ::testing::Values(RootedCase{.label = "Unset",
                                 .root = "/var/lib/velk-ondrel",
                                 .setup_root = "/var/lib/velk-ondrel/setup",
                                 .state_file = "/var/lib/velk-ondrel/bootstrap-state.json",
                                 .complete_marker = "/var/lib/velk-ondrel/bootstrap-complete",
                                 .update_status = "/var/lib/velk-ondrel/runtime/update-status.json",
                                 .health_history = "/var/lib/velk-ondrel/runtime/health-history.json"},
                      RootedCase{.label = "Set", .env = "/srv/data", .root = "/srv/data",
                                 .setup_root = "/srv/data/setup", .state_file = "/srv/data/bootstrap-state.json",
                                 .complete_marker = "/srv/data/bootstrap-complete",
                                 .update_status = "/srv/data/runtime/update-status.json",
                                 .health_history = "/srv/data/runtime/health-history.json"},
                      RootedCase{.label = "TrailingSlashNotDoubled", .env = "/srv/data/", .root = "/srv/data/",
                                 .setup_root = "/srv/data/setup", .state_file = "/srv/data/bootstrap-state.json",
                                 .complete_marker = "/srv/data/bootstrap-complete",
                                 .update_status = "/srv/data/runtime/update-status.json",
                                 .health_history = "/srv/data/runtime/health-history.json"},
                      RootedCase{.label = "EmptyGivesRelativePaths", .env = "", .root = "", .setup_root = "setup",
                                 .state_file = "bootstrap-state.json", .complete_marker = "bootstrap-complete",
                                 .update_status = "runtime/update-status.json",
                                 .health_history = "runtime/health-history.json"},
                      RootedCase{.label = "RelativeRoot", .env = "data", .root = "data", .setup_root = "data/setup",
                                 .state_file = "data/bootstrap-state.json",
                                 .complete_marker = "data/bootstrap-complete",
                                 .update_status = "data/runtime/update-status.json",
                                 .health_history = "data/runtime/health-history.json"},
                      RootedCase{.label = "InvalidUtf8FallsBackToDefault", .env = std::string("/srv/\xff\xfe"),
                                 .root = "/var/lib/velk-ondrel", .setup_root = "/var/lib/velk-ondrel/setup",
                                 .state_file = "/var/lib/velk-ondrel/bootstrap-state.json",
                                 .complete_marker = "/var/lib/velk-ondrel/bootstrap-complete",
                                 .update_status = "/var/lib/velk-ondrel/runtime/update-status.json",
                                 .health_history = "/var/lib/velk-ondrel/runtime/health-history.json"},
                      RootedCase{.label = "NonAsciiUtf8KeptAsIs", .env = std::string("/srv/d\xC3\xA4ta"),
                                 .root = "/srv/d\xC3\xA4ta", .setup_root = "/srv/d\xC3\xA4ta/setup",
                                 .state_file = "/srv/d\xC3\xA4ta/bootstrap-state.json",
                                 .complete_marker = "/srv/d\xC3\xA4ta/bootstrap-complete",
                                 .update_status = "/srv/d\xC3\xA4ta/runtime/update-status.json",
                                 .health_history = "/srv/d\xC3\xA4ta/runtime/health-history.json"}),
    [](const ::testing::TestParamInfo<RootedCase>& info) { return info.param.label; });

TEST(PlatformPathsTest, ReadsVariableAfreshOnEveryCall) {
  velk::testing::ScopedEnv env;
  env.set(kDataRootVariable, "/first");
  EXPECT_EQ(default_state_file().string(), "/first/bootstrap-state.json");
  env.set(kDataRootVariable, "/second");
  EXPECT_EQ(default_state_file().string(), "/second/bootstrap-state.json");
  env.unset(kDataRootVariable);
  EXPECT_EQ(default_state_file().string(), "/var/lib/velk-ondrel/bootstrap-state.json");
}

struct FixedCase {
  std::string label;
  std::function<std::filesystem::path()> operation;
  std::string expected;
};

class FixedPathsTest : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedPathsTest, IgnoreDataRoot) {
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"/srv/data"},
                                                  std::optional<std::string>{""}}) {
    DataRootEnv env(value);
    EXPECT_EQ(GetParam().operation().string(), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedPathsTest,
    ::testing::Values(
        FixedCase{"Ble", default_ble_binary_path, "/usr/local/bin/velk-ble"},
        FixedCase{"Daemon", default_daemon_binary_path, "/usr/local/bin/velk-daemon"},
        FixedCase{"LocalApi", default_local_api_binary_path, "/usr/local/bin/velk-local-api"},
        FixedCase{"Cli", default_cli_executable_path, "/usr/local/bin/ondrel"},
        FixedCase{"SetupUiRoot", default_setup_ui_root_path, "/var/www/velk-ondrel/setup-ui/browser"},
        FixedCase{"SetupUiNginx", default_setup_ui_nginx_config_path,
                  "/etc/nginx/sites-available/velk-ondrel-setup-ui.conf"},
        FixedCase{"DiscoveryHelper", default_local_discovery_helper_path,
                  "/usr/local/sbin/configure_local_discovery.sh"},
        FixedCase{"UnitDir", default_managed_service_unit_dir, "/etc/systemd/system"},
        FixedCase{"SetupRoot", fixed_setup_root, "/var/lib/velk-ondrel/setup"},
        FixedCase{"HealthHistory", fixed_health_history_path, "/var/lib/velk-ondrel/runtime/health-history.json"},
        FixedCase{"UpdateStatus", fixed_update_status_path, "/var/lib/velk-ondrel/runtime/update-status.json"},
        FixedCase{"CloudState", fixed_cloud_state_path, "/var/lib/velk-ondrel/runtime/cloud-bridge-state.json"},
        FixedCase{"CloudOutbox", fixed_cloud_outbox_path, "/var/lib/velk-ondrel/runtime/cloud-outbox.json"}),
    [](const ::testing::TestParamInfo<FixedCase>& info) { return info.param.label; });

}  // namespace
}  // namespace velk::common::platform_paths
