#include "daemon/core/cli_args.h"

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "daemon/core/daemon_config.h"

namespace velk::daemon::core {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

CliArgs parse(std::vector<std::string> args, const Env& env = {}) { return CliArgs::parse(args, lookup(env)); }

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::function<void(const CliArgs&)> check;
};

class CliArgsTable : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CliArgsTable, Parses) {
  const ArgsCase& c = GetParam();
  c.check(parse(c.args, c.env));
}

std::vector<ArgsCase> cases() {
  return {
      {.name = "NothingGivenFillsFixedPaths",
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a.history_path, "/var/lib/velk-ondrel/runtime/health-history.json");
             EXPECT_EQ(a.setup_root, "/var/lib/velk-ondrel/setup");
             EXPECT_EQ(a.cloud_state_path, "/var/lib/velk-ondrel/runtime/cloud-bridge-state.json");
             EXPECT_EQ(a.cloud_outbox_path, "/var/lib/velk-ondrel/runtime/cloud-outbox.json");
             EXPECT_EQ(a.update_status_path, "/var/lib/velk-ondrel/runtime/update-status.json");
             EXPECT_EQ(a.systemctl_bin, "systemctl");
             EXPECT_EQ(a.systemd_run_bin, "systemd-run");
             EXPECT_EQ(a.setup_ui_root, "/var/www/velk-ondrel/setup-ui/browser");
             EXPECT_FALSE(a.state_path);
             EXPECT_FALSE(a.network_probe_target);
             EXPECT_FALSE(a.cloud_api_base_url);
             EXPECT_FALSE(a.once || a.service_update_handoff || a.runtime_cleanup_handoff || a.version);
           }},
      {.name = "EnvironmentFillsOptions",
       .env = {{"VELK_ONDREL_HEALTH_HISTORY_PATH", "/h.json"},
               {"VELK_ONDREL_SYSTEMCTL_BIN", ""},
               {"VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "20"},
               {"VELK_ONDREL_NETWORK_PROBE_TARGET", "  1.1.1.1:53 "}},
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a.history_path, "/h.json");
             EXPECT_EQ(a.systemctl_bin, "");  // paths and programs are taken even when empty
             EXPECT_EQ(a.cloud_timeout_seconds, 20u);
             EXPECT_EQ(a.network_probe_target, "1.1.1.1:53");
           }},
      {.name = "CommandLineBeatsEnvironment",
       .args = {"--cloud-timeout-seconds", "30", "--history-path", "/cli.json"},
       .env = {{"VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "20"}, {"VELK_ONDREL_HEALTH_HISTORY_PATH", "/env.json"}},
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a.cloud_timeout_seconds, 30u);
             EXPECT_EQ(a.history_path, "/cli.json");
           }},
      {.name = "LastOccurrenceWins", .args = {"--setup-root", "/a", "--setup-root", "/b"},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.setup_root, "/b"); }},
      {.name = "OptionAsLastArgumentDiscardsEnvironmentValue", .args = {"--cloud-timeout-seconds"},
       .env = {{"VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "20"}},
       .check = [](const CliArgs& a) { EXPECT_FALSE(a.cloud_timeout_seconds); }},
      {.name = "PathOptionAsLastArgumentFallsBackToFixedDefault",
       .args = {"--history-path"},
       .env = {{"VELK_ONDREL_HEALTH_HISTORY_PATH", "/env.json"}},
       .check =
           [](const CliArgs& a) { EXPECT_EQ(a.history_path, "/var/lib/velk-ondrel/runtime/health-history.json"); }},
      {.name = "NumberNotParsingIsAbsent", .args = {"--cloud-timeout-seconds", "abc"},
       .env = {{"VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "20"}},
       .check = [](const CliArgs& a) { EXPECT_FALSE(a.cloud_timeout_seconds); }},
      {.name = "NumberWithPlus", .args = {"--cloud-timeout-seconds", "+5"},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.cloud_timeout_seconds, 5u); }},
      {.name = "NumberWithLeadingBlankIsAbsent", .args = {"--cloud-timeout-seconds", " 5"},
       .check = [](const CliArgs& a) { EXPECT_FALSE(a.cloud_timeout_seconds); }},
      {.name = "NumberRejectsSignsAndOverflow",
       .args = {"--update-timeout-seconds", "-1", "--network-probe-timeout-seconds", "18446744073709551616",
                "--max-history-entries", "+"},
       .check =
           [](const CliArgs& a) {
             EXPECT_FALSE(a.update_timeout_seconds);
             EXPECT_FALSE(a.network_probe_timeout_seconds);
             EXPECT_FALSE(a.max_history_entries);
           }},
      {.name = "NumberAtTheTopOfTheRange", .args = {"--max-history-entries", "18446744073709551615"},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.max_history_entries, 18446744073709551615ull); }},
      {.name = "EnvironmentNumberIsNotTrimmed", .env = {{"VELK_ONDREL_UPDATE_TIMEOUT_SECONDS", "5 "}},
       .check = [](const CliArgs& a) { EXPECT_FALSE(a.update_timeout_seconds); }},
      {.name = "BaseUrlTrimmedAndSlashStripped", .args = {"--cloud-api-base-url", "  https://cloud.example//  "},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.cloud_api_base_url, "https://cloud.example"); }},
      {.name = "EnvironmentBaseUrlTrimmedAndSlashStripped",
       .env = {{"VELK_CLOUD_API_BASE_URL", "\thttps://c.example/api/ \n"}},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.cloud_api_base_url, "https://c.example/api"); }},
      {.name = "BaseUrlOfSlashesAndBlanksIsAbsent", .env = {{"VELK_CLOUD_API_BASE_URL", "  ///  "}},
       .check = [](const CliArgs& a) { EXPECT_FALSE(a.cloud_api_base_url); }},
      {.name = "BlankTrimmedTextIsAbsent",
       .args = {"--cloud-prototype-access-key", "   ", "--update-manifest-source", ""},
       .env = {{"VELK_ONDREL_UPDATE_MANIFEST_SOURCE", "https://updates"}},
       .check =
           [](const CliArgs& a) {
             EXPECT_FALSE(a.cloud_prototype_access_key);
             EXPECT_FALSE(a.update_manifest_source);
           }},
      {.name = "StatePathTakesFlagAsItsValue",
       .args = {"--state-path", "--once"},
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a.state_path, "--once");
             EXPECT_FALSE(a.once);
           }},
      {.name = "StatePathTakesVersionAsItsValue",
       .args = {"--state-path", "--version"},
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a.state_path, "--version");
             EXPECT_FALSE(a.version);
           }},
      {.name = "UnknownAndJoinedArgumentsIgnored",
       .args = {"--bogus", "--state-path=/x", "--ONCE", "--runtime-cleanup-handoff"},
       .check =
           [](const CliArgs& a) {
             EXPECT_FALSE(a.state_path);
             EXPECT_FALSE(a.once);
             EXPECT_TRUE(a.runtime_cleanup_handoff);
           }},
      {.name = "IntervalSecondsAcceptedWithItsValue",
       .args = {"--interval-seconds", "--once"},
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a, parse({}));  // the value is consumed, and nothing else changes
           }},
      {.name = "HandoffUnitBlankStaysEmpty", .args = {"--service-update-handoff-unit", "   "},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.service_update_handoff_unit, ""); }},
      {.name = "HandoffUnitTrimmed", .args = {"--service-update-handoff-unit", " velk-daemon.service "},
       .check = [](const CliArgs& a) { EXPECT_EQ(a.service_update_handoff_unit, "velk-daemon.service"); }},
      {.name = "FlagsSet",
       .args = {"--once", "--service-update-handoff", "--version"},
       .check =
           [](const CliArgs& a) {
             EXPECT_TRUE(a.once);
             EXPECT_TRUE(a.service_update_handoff);
             EXPECT_TRUE(a.version);
           }},
      {.name = "NonUtf8EnvironmentValueIsAbsent",
       .env = {{"VELK_ONDREL_SETUP_ROOT", "/bad\xff"}, {"VELK_ONDREL_SYSTEMCTL_BIN", "/bad\xff"}},
       .check =
           [](const CliArgs& a) {
             EXPECT_EQ(a.setup_root, "/var/lib/velk-ondrel/setup");
             EXPECT_EQ(a.systemctl_bin, "systemctl");
           }},
      {.name = "ProgramPathOptionAsLastArgumentIsAbsent", .args = {"--systemctl-bin"},
       .env = {{"VELK_ONDREL_SYSTEMCTL_BIN", "/env/systemctl"}},
       .check = [](const CliArgs& a) { EXPECT_FALSE(a.systemctl_bin); }},
  };
}

INSTANTIATE_TEST_SUITE_P(Options, CliArgsTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ArgsCase>& info) { return info.param.name; });

TEST(CliArgs, ReadsEveryEnvironmentVariableOfTheTable) {
  std::vector<std::string> asked;
  CliArgs::parse({}, [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    return std::nullopt;
  });
  EXPECT_EQ(asked.size(), 22u);
}

TEST(CliArgs, FindsArgumentsThatAreNotUtf8) {
  std::vector<std::string> args{"--once", "--state-path", "/x\xc3"};
  EXPECT_EQ(first_non_utf8_argument(args), 3u);
  EXPECT_EQ(first_non_utf8_argument(std::vector<std::string>{"--once", "/caf\xc3\xa9"}), std::nullopt);
}

// Each of the 22 variables feeds its own option, and the option given on the command line wins.
struct EnvOption {
  const char* variable;
  const char* option;
  std::function<std::optional<std::string>(const CliArgs&)> read;
};

template <class T>
std::function<std::optional<std::string>(const CliArgs&)> text_of(std::optional<T> CliArgs::*member) {
  return [member](const CliArgs& a) -> std::optional<std::string> {
    const auto& value = a.*member;
    if (!value) return std::nullopt;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      return std::to_string(*value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return value->string();
    } else {
      return *value;
    }
  };
}

std::vector<EnvOption> env_options() {
  return {
      {"VELK_ONDREL_HEALTH_HISTORY_PATH", "--history-path", text_of(&CliArgs::history_path)},
      {"VELK_ONDREL_UPDATE_STATUS_PATH", "--update-status-path", text_of(&CliArgs::update_status_path)},
      {"VELK_ONDREL_SETUP_ROOT", "--setup-root", text_of(&CliArgs::setup_root)},
      {"VELK_ONDREL_SYSTEMCTL_BIN", "--systemctl-bin", text_of(&CliArgs::systemctl_bin)},
      {"VELK_ONDREL_SYSTEMD_RUN_BIN", "--systemd-run-bin", text_of(&CliArgs::systemd_run_bin)},
      {"VELK_ONDREL_DAEMON_BINARY_PATH", "--daemon-binary-path", text_of(&CliArgs::daemon_binary_path)},
      {"VELK_ONDREL_LOCAL_API_BINARY_PATH", "--local-api-binary-path", text_of(&CliArgs::local_api_binary_path)},
      {"VELK_ONDREL_BLE_BINARY_PATH", "--ble-binary-path", text_of(&CliArgs::ble_binary_path)},
      {"VELK_ONDREL_LOCAL_DISCOVERY_HELPER_PATH", "--local-discovery-helper-path",
       text_of(&CliArgs::local_discovery_helper_path)},
      {"VELK_ONDREL_SETUP_UI_ROOT", "--setup-ui-root", text_of(&CliArgs::setup_ui_root)},
      {"VELK_ONDREL_SETUP_UI_NGINX_CONFIG_PATH", "--setup-ui-nginx-config-path",
       text_of(&CliArgs::setup_ui_nginx_config_path)},
      {"VELK_ONDREL_NETWORK_PROBE_TARGET", "--network-probe-target", text_of(&CliArgs::network_probe_target)},
      {"VELK_ONDREL_NETWORK_PROBE_TIMEOUT_SECONDS", "--network-probe-timeout-seconds",
       text_of(&CliArgs::network_probe_timeout_seconds)},
      {"VELK_ONDREL_UPDATE_MANIFEST_SOURCE", "--update-manifest-source", text_of(&CliArgs::update_manifest_source)},
      {"VELK_ONDREL_UPDATE_TRUST_PUBLIC_KEY_PATH", "--update-trust-public-key-path",
       text_of(&CliArgs::update_trust_public_key_path)},
      {"VELK_ONDREL_UPDATE_TIMEOUT_SECONDS", "--update-timeout-seconds", text_of(&CliArgs::update_timeout_seconds)},
      {"VELK_ONDREL_JOB_HOLD_LIMIT_SECONDS", "--job-hold-limit-seconds", text_of(&CliArgs::job_hold_limit_seconds)},
      {"VELK_CLOUD_API_BASE_URL", "--cloud-api-base-url", text_of(&CliArgs::cloud_api_base_url)},
      {"VELK_CLOUD_API_PROTOTYPE_ACCESS_KEY", "--cloud-prototype-access-key",
       text_of(&CliArgs::cloud_prototype_access_key)},
      {"VELK_ONDREL_CLOUD_STATE_PATH", "--cloud-state-path", text_of(&CliArgs::cloud_state_path)},
      {"VELK_ONDREL_CLOUD_OUTBOX_PATH", "--cloud-outbox-path", text_of(&CliArgs::cloud_outbox_path)},
      {"VELK_ONDREL_CLOUD_TIMEOUT_SECONDS", "--cloud-timeout-seconds", text_of(&CliArgs::cloud_timeout_seconds)},
  };
}

TEST(CliArgs, EachVariableFeedsItsOwnOptionAndTheCommandLineWins) {
  const auto table = env_options();
  ASSERT_EQ(table.size(), 22u);
  const CliArgs nothing = parse({});
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.variable);
    const CliArgs from_env = parse({}, {{entry.variable, "41"}});
    EXPECT_EQ(entry.read(from_env), "41");
    // Only that option moved.
    for (const auto& other : table) {
      if (other.variable != entry.variable) {
        EXPECT_EQ(other.read(from_env), other.read(nothing)) << other.variable;
      }
    }
    EXPECT_EQ(entry.read(parse({entry.option, "42"}, {{entry.variable, "41"}})), "42");
  }
}

}  // namespace
}  // namespace velk::daemon::core
