#include "daemon/core/daemon_config.h"

#include <map>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace velk::daemon::core {
namespace {

using namespace std::chrono_literals;
using foundation::RuntimeDaemonConfig;
using Env = std::map<std::string, std::string>;

CliArgs parse_config(std::vector<std::string> args, Env env = {}) {
  return CliArgs::parse(args, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Configuration as start-up builds it, with the data-root variables of the test process cleared.
class DaemonConfigTest : public ::testing::Test {
 protected:
  DaemonConfigTest() {
    env_.unset("VELK_ONDREL_DATA_ROOT");
    env_.unset("VELK_ONDREL_CLI_BIN_PATH");
  }
  RuntimeDaemonConfig build(std::vector<std::string> args, Env vars = {}) {
    auto cli = parse_config(std::move(args), std::move(vars));
    auto cloud = build_cloud_sync_config(cli);
    EXPECT_TRUE(cloud.has_value());
    return build_daemon_config(cli, cloud.value_or(std::nullopt));
  }
  testing::ScopedEnv env_;
};

TEST_F(DaemonConfigTest, NoOptionsGiveTheBuiltInDefaults) {
  const auto config = build({});
  EXPECT_EQ(config.state_path, "/var/lib/velk-ondrel/bootstrap-state.json");
  EXPECT_EQ(config.history_path, "/var/lib/velk-ondrel/runtime/health-history.json");
  EXPECT_EQ(config.setup_root, "/var/lib/velk-ondrel/setup");
  EXPECT_EQ(config.bootstrap_complete_marker, "/var/lib/velk-ondrel/bootstrap-complete");
  EXPECT_EQ(config.disk_mount, "/var/lib/velk-ondrel");
  EXPECT_EQ(config.managed_service_unit_dir, "/etc/systemd/system");
  EXPECT_EQ(config.cli_executable_path, "/usr/local/bin/ondrel");
  EXPECT_FALSE(config.network_probe_target);
  EXPECT_FALSE(config.cloud);
  EXPECT_EQ(config.max_history_entries, 96u);
  EXPECT_EQ(config.update_timeout, std::chrono::seconds(8));
  EXPECT_EQ(config.network_probe_timeout, std::chrono::seconds(3));
  EXPECT_EQ(config.gateway_turn_timeout, std::chrono::seconds(300));
  EXPECT_EQ(config.auto_recovery_cooldown, std::chrono::seconds(300));
  ASSERT_EQ(config.services.size(), 5u);
  EXPECT_EQ(config.services[0], (foundation::ServiceMonitor{"velk-ondrel-ble.service", "BLE onboarding", false, true}));
  EXPECT_EQ(config.services[2].unit, "velk-ondrel-gateway.service");
  EXPECT_EQ(config.services[4], (foundation::ServiceMonitor{"avahi-daemon.service", "Local discovery", true, true}));
  EXPECT_EQ(LoopTiming::from_args(parse_config({})), (LoopTiming{std::chrono::seconds(15), 60, 4}));
}

TEST_F(DaemonConfigTest, DataRootMovesOnlyTheBootstrapFilesAndTheDiskMount) {
  env_.set("VELK_ONDREL_DATA_ROOT", "/data");
  const auto config = build({"--cloud-api-base-url", "https://c", "--cloud-prototype-access-key", "k"});
  EXPECT_EQ(config.state_path, "/data/bootstrap-state.json");
  EXPECT_EQ(config.bootstrap_complete_marker, "/data/bootstrap-complete");
  EXPECT_EQ(config.disk_mount, "/data");
  EXPECT_EQ(config.history_path, "/var/lib/velk-ondrel/runtime/health-history.json");
  EXPECT_EQ(config.update_status_path, "/var/lib/velk-ondrel/runtime/update-status.json");
  EXPECT_EQ(config.setup_root, "/var/lib/velk-ondrel/setup");
  EXPECT_EQ(config.cloud->bridge_state_path, "/var/lib/velk-ondrel/runtime/cloud-bridge-state.json");
  EXPECT_EQ(config.cloud->outbox_path, "/var/lib/velk-ondrel/runtime/cloud-outbox.json");
}

TEST_F(DaemonConfigTest, OptionsOverlayTheDefaults) {
  const auto config = build({"--state-path", "/s.json", "--systemctl-bin", "/fake/systemctl", "--setup-root", "/setup",
                             "--update-timeout-seconds", "0", "--network-probe-timeout-seconds", "7",
                             "--network-probe-target", " 10.0.0.1:80 ", "--update-trust-public-key-path", "/k.pub"});
  EXPECT_EQ(config.state_path, "/s.json");
  EXPECT_EQ(config.systemctl_bin, "/fake/systemctl");
  EXPECT_EQ(config.setup_root, "/setup");
  EXPECT_EQ(config.update_timeout, std::chrono::seconds(1));
  EXPECT_EQ(config.network_probe_timeout, std::chrono::seconds(7));
  EXPECT_EQ(config.network_probe_target, "10.0.0.1:80");
  EXPECT_EQ(config.update_trust_public_key_path, "/k.pub");
  EXPECT_FALSE(config.update_manifest_source);
}

TEST_F(DaemonConfigTest, MaxHistoryZeroIsTakenAsGivenForTheHistoryAndRaisedToOneForTheOutbox) {
  const auto config = build({"--max-history-entries", "0", "--cloud-api-base-url", "https://c",
                             "--cloud-prototype-access-key", "k"});
  EXPECT_EQ(config.max_history_entries, 0u);
  EXPECT_EQ(config.cloud->max_history_entries, 1u);
}

TEST_F(DaemonConfigTest, HugeTimeoutsStayUsable) {
  const auto config = build({"--update-timeout-seconds", "18446744073709551615"});
  EXPECT_GT(config.update_timeout.count(), 0);
  EXPECT_NO_THROW((void)std::chrono::duration_cast<std::chrono::nanoseconds>(config.update_timeout));
}

struct CloudCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::optional<std::chrono::seconds> timeout;  // none: no cloud configuration
  bool half_configured = false;
};

class CloudConfigTable : public ::testing::TestWithParam<CloudCase> {};

TEST_P(CloudConfigTable, Builds) {
  const auto& c = GetParam();
  auto cloud = build_cloud_sync_config(parse_config(c.args, c.env));
  if (c.half_configured) {
    ASSERT_FALSE(cloud.has_value());
    EXPECT_EQ(cloud.error().to_string(),
              "velk Cloud daemon sync requires both VELK_CLOUD_API_BASE_URL and VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY");
    return;
  }
  ASSERT_TRUE(cloud.has_value());
  ASSERT_EQ(cloud->has_value(), c.timeout.has_value());
  if (c.timeout) {
    EXPECT_EQ((*cloud)->request_timeout, *c.timeout);
  }
}

const Env kBoth = {{"VELK_CLOUD_API_BASE_URL", "https://c"}, {"VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", "k"}};

Env both_with(std::string name, std::string value) {
  Env env = kBoth;
  env[name] = value;
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Cloud, CloudConfigTable,
    ::testing::Values(
        CloudCase{.name = "Neither"},
        CloudCase{.name = "BothBlank",
                  .env = {{"VELK_CLOUD_API_BASE_URL", " "}, {"VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", ""}}},
        CloudCase{.name = "OnlyUrl", .env = {{"VELK_CLOUD_API_BASE_URL", "https://c"}}, .half_configured = true},
        CloudCase{.name = "UrlAndBlankKey", .env = both_with("VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", "  "),
                  .half_configured = true},
        CloudCase{
            .name = "OnlyKeyFromCommandLine", .args = {"--cloud-prototype-access-key", "k"}, .half_configured = true},
        CloudCase{.name = "Both", .env = kBoth, .timeout = std::chrono::seconds(8)},
        CloudCase{.name = "TimeoutFromEnvironment", .env = both_with("VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "20"),
                  .timeout = std::chrono::seconds(20)},
        CloudCase{.name = "TimeoutOptionWithoutValueDiscardsEnvironment", .args = {"--cloud-timeout-seconds"},
                  .env = both_with("VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "20"), .timeout = std::chrono::seconds(8)},
        CloudCase{.name = "TimeoutAbc", .args = {"--cloud-timeout-seconds", "abc"}, .env = kBoth,
                  .timeout = std::chrono::seconds(8)},
        CloudCase{.name = "TimeoutZero", .args = {"--cloud-timeout-seconds", "0"}, .env = kBoth,
                  .timeout = std::chrono::seconds(1)},
        CloudCase{.name = "TimeoutPlusFive", .args = {"--cloud-timeout-seconds", "+5"}, .env = kBoth,
                  .timeout = std::chrono::seconds(5)},
        CloudCase{.name = "TimeoutLeadingBlank", .args = {"--cloud-timeout-seconds", " 5"}, .env = kBoth,
                  .timeout = std::chrono::seconds(8)}),
    [](const ::testing::TestParamInfo<CloudCase>& info) { return info.param.name; });

TEST(CloudConfig, KeepsTrimmedTextsAndPaths) {
  auto cloud = build_cloud_sync_config(parse_config({"--cloud-api-base-url", " https://c.example// ", "--cloud-state-path",
                                              "/s.json"},
                                             {{"VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", " key \t"},
                                              {"VELK_ONDREL_CLOUD_OUTBOX_PATH", "/o.json"}}));
  ASSERT_TRUE(cloud && *cloud);
  EXPECT_EQ((*cloud)->api_base_url, "https://c.example");
  EXPECT_EQ((*cloud)->prototype_access_key, "key");
  EXPECT_EQ((*cloud)->bridge_state_path, "/s.json");
  EXPECT_EQ((*cloud)->outbox_path, "/o.json");
  EXPECT_EQ((*cloud)->max_history_entries, 96u);
}

struct TimingCase {
  std::string name;
  std::vector<std::string> args;
  LoopTiming expected;
};

class LoopTimingTable : public ::testing::TestWithParam<TimingCase> {};

TEST_P(LoopTimingTable, Computes) { EXPECT_EQ(LoopTiming::from_args(parse_config(GetParam().args)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cadence, LoopTimingTable,
    ::testing::Values(
        TimingCase{.name = "Defaults",
                   .expected = {.tick_interval = 15s, .health_write_cadence = 60, .write_every_n_ticks = 4}},
        TimingCase{.name = "TickHeldAtTheShortest", .args = {"--work-discovery-interval-seconds", "2"},
                   .expected = {.tick_interval = 5s, .health_write_cadence = 60, .write_every_n_ticks = 12}},
        TimingCase{.name = "TickHeldAtTheLongest", .args = {"--work-discovery-interval-seconds", "600"},
                   .expected = {.tick_interval = 60s, .health_write_cadence = 60, .write_every_n_ticks = 1}},
        TimingCase{.name = "HealthCadenceAtLeastTheTick", .args = {"--health-write-interval-seconds", "10"},
                   .expected = {.tick_interval = 15s, .health_write_cadence = 15, .write_every_n_ticks = 1}},
        TimingCase{.name = "HealthCadenceInWholeTicks", .args = {"--health-write-interval-seconds", "100"},
                   .expected = {.tick_interval = 15s, .health_write_cadence = 100, .write_every_n_ticks = 6}},
        TimingCase{.name = "UnreadableIntervalKeepsTheDefault", .args = {"--work-discovery-interval-seconds", "abc"},
                   .expected = {.tick_interval = 15s, .health_write_cadence = 60, .write_every_n_ticks = 4}}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return info.param.name; });

// The configuration's field skips a blank variable; the function handed to the job and turn
// passes takes the variable exactly as set.
struct CliPathCase {
  std::string name;
  std::optional<std::string> variable;  // none: unset
  std::string field;
  std::string function;
};

class CliPathReadings : public ::testing::TestWithParam<CliPathCase> {};

TEST_P(CliPathReadings, ReadTheVariable) {
  testing::ScopedEnv env;
  const auto& c = GetParam();
  if (c.variable) {
    env.set("VELK_ONDREL_CLI_BIN_PATH", *c.variable);
  } else {
    env.unset("VELK_ONDREL_CLI_BIN_PATH");
  }
  EXPECT_EQ(RuntimeDaemonConfig::defaults().cli_executable_path, c.field);
  EXPECT_EQ(foundation::cli_executable_path(), c.function);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CliPathReadings,
    ::testing::Values(
        CliPathCase{.name = "Unset", .field = "/usr/local/bin/ondrel", .function = "/usr/local/bin/ondrel"},
        CliPathCase{.name = "Set", .variable = "/opt/ondrel", .field = "/opt/ondrel", .function = "/opt/ondrel"},
        CliPathCase{.name = "KeptUntrimmed", .variable = " /opt/ondrel ", .field = " /opt/ondrel ",
                    .function = " /opt/ondrel "},
        CliPathCase{.name = "Blank", .variable = "   ", .field = "/usr/local/bin/ondrel", .function = "   "},
        CliPathCase{.name = "Empty", .variable = "", .field = "/usr/local/bin/ondrel", .function = ""},
        CliPathCase{.name = "NotUtf8", .variable = "/bad\xff", .field = "/usr/local/bin/ondrel",
                    .function = "/usr/local/bin/ondrel"}),
    [](const ::testing::TestParamInfo<CliPathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velk::daemon::core
