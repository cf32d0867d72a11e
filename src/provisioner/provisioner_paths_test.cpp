#include "provisioner/provisioner_paths.h"

#include <gtest/gtest.h>

#include "provisioner/api_server_key.h"
#include "provisioner/provisioner.h"
#include "provisioner/provisioner_config.h"
#include "testing/scoped_env.h"

namespace velk::provisioner {
namespace {

namespace fs = std::filesystem;

TEST(ProvisionerPaths, DefaultSetupRootGivesEveryDefaultLocation) {
  const auto p = ProvisionerPaths::from_setup_root("/var/lib/velk-ondrel/setup");
  const std::string s = "/var/lib/velk-ondrel/setup";
  EXPECT_EQ(p.setup_root, s);
  EXPECT_EQ(p.state_dir, s + "/phase3");
  EXPECT_EQ(p.install_plan_path, s + "/phase3/install-plan.json");
  EXPECT_EQ(p.install_secrets_path, s + "/phase3/install-secrets.json");
  EXPECT_EQ(p.install_secrets_key_path, s + "/phase3/install-secrets.key");
  EXPECT_EQ(p.checkpoints_path, s + "/phase3/checkpoints.json");
  EXPECT_EQ(p.config_preview_path, s + "/phase3/ondrel-config-preview.json");
  EXPECT_EQ(p.runtime_repair_state_path, s + "/phase3/runtime-repair-state.json");
  EXPECT_EQ(p.runtime_root, s + "/runtime/ondrel");
  EXPECT_EQ(p.runtime_config_dir, s + "/runtime/ondrel/config");
  EXPECT_EQ(p.runtime_data_dir, s + "/runtime/ondrel/data");
  EXPECT_EQ(p.runtime_logs_dir, s + "/runtime/ondrel/logs");
  EXPECT_EQ(p.runtime_secrets_dir, s + "/runtime/ondrel/secrets");
  EXPECT_EQ(p.generated_config_path, s + "/runtime/ondrel/config/generated-config.json");
  EXPECT_EQ(p.install_context_path, s + "/runtime/ondrel/config/install-context.json");
  EXPECT_EQ(p.install_receipt_path, s + "/runtime/ondrel/config/install-receipt.json");
  EXPECT_EQ(p.install_verification_path, s + "/runtime/ondrel/config/install-verification.json");
  EXPECT_EQ(p.provider_validation_path, s + "/runtime/ondrel/config/provider-validation.json");
  EXPECT_EQ(p.gateway_validation_path, s + "/runtime/ondrel/config/gateway-validation.json");
  EXPECT_EQ(p.runtime_env_path(), s + "/runtime/ondrel/data/.env");
  EXPECT_EQ(p.runtime_install_dir(), s + "/runtime/ondrel/ondrel-agent");
  EXPECT_EQ(p.runtime_local_bin_dir(), s + "/runtime/ondrel/.local/bin");
  EXPECT_EQ(p.runtime_ondrel_home_dir(), s + "/runtime/ondrel/data");
  EXPECT_EQ(p.runtime_config_yaml_path(), s + "/runtime/ondrel/data/config.yaml");
}

TEST(ProvisionerPaths, StateDirWithoutParentStandsInForTheSetupRoot) {
  struct Case {
    fs::path state_dir;
    fs::path setup_root;
    fs::path runtime_root;
  };
  for (const Case& c : {Case{"/", "/", "/runtime/ondrel"}, Case{"", "", "runtime/ondrel"},
                        Case{"phase3", "", "runtime/ondrel"}, Case{"/x/phase3/", "/x", "/x/runtime/ondrel"}}) {
    const auto p = ProvisionerPaths::from_state_dir(c.state_dir);
    EXPECT_EQ(p.setup_root, c.setup_root) << c.state_dir;
    EXPECT_EQ(p.runtime_root, c.runtime_root) << c.state_dir;
    EXPECT_EQ(p.state_dir, c.state_dir);
  }
}

class ProvisionerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VELK_ONDREL_INSTALL_COMMAND", "VELK_ONDREL_INSTALL_HEALTHCHECK_COMMAND",
                             "VELK_ONDREL_INSTALL_HOOK_PATH", "VELK_ONDREL_CLI_BIN_PATH",
                             "VELK_ONDREL_GATEWAY_SERVICE_NAME", "VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH",
                             "VELK_ONDREL_SYSTEMCTL_BIN", "VELK_ONDREL_DISCORD_API_BASE_URL"}) {
      env.unset(name);
    }
  }
  velk::testing::ScopedEnv env;
};

TEST_F(ProvisionerConfigTest, DefaultsWithNoVariables) {
  const auto c = ProvisionerConfig::from_env();
  EXPECT_EQ(c.install_command, std::nullopt);
  EXPECT_EQ(c.install_healthcheck_command, std::nullopt);
  EXPECT_EQ(c.install_hook_path, "/usr/local/bin/velk-ondrel-agent-install");
  EXPECT_EQ(c.cli_bin_path, "/usr/local/bin/ondrel");
  EXPECT_EQ(c.gateway_service_name, "velk-ondrel-gateway.service");
  EXPECT_EQ(c.gateway_service_unit_path, "/etc/systemd/system/velk-ondrel-gateway.service");
  EXPECT_EQ(c.systemctl_bin, "systemctl");
  EXPECT_EQ(c.discord_api_base_url, "https://discord.com/api/v10");
}

TEST_F(ProvisionerConfigTest, ServiceNameGetsItsSuffixAndDrivesTheUnitPath) {
  struct Case {
    std::string value;
    std::string name;
  };
  for (const Case& c : {Case{"  custom-gw\t\n", "custom-gw.service"}, Case{"gw.service", "gw.service"},
                        Case{"gw.SERVICE", "gw.SERVICE.service"}, Case{".service", ".service"},
                        Case{"   ", "velk-ondrel-gateway.service"}}) {
    env.set("VELK_ONDREL_GATEWAY_SERVICE_NAME", c.value);
    const auto config = ProvisionerConfig::from_env();
    EXPECT_EQ(config.gateway_service_name, c.name) << c.value;
    EXPECT_EQ(config.gateway_service_unit_path, fs::path("/etc/systemd/system") / c.name);
  }
}

TEST_F(ProvisionerConfigTest, ExplicitUnitPathWinsOverTheServiceName) {
  env.set("VELK_ONDREL_GATEWAY_SERVICE_NAME", "other");
  env.set("VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH", " /run/units/x.service ");
  const auto config = ProvisionerConfig::from_env();
  EXPECT_EQ(config.gateway_service_name, "other.service");
  EXPECT_EQ(config.gateway_service_unit_path, "/run/units/x.service");
}

TEST_F(ProvisionerConfigTest, BlankOrInvalidValuesCountAsUnset) {
  env.set("VELK_ONDREL_SYSTEMCTL_BIN", " \t ");
  env.set("VELK_ONDREL_CLI_BIN_PATH", "\xff\xfe");
  env.set("VELK_ONDREL_INSTALL_COMMAND", "  run-it  ");
  const auto config = ProvisionerConfig::from_env();
  EXPECT_EQ(config.systemctl_bin, "systemctl");
  EXPECT_EQ(config.cli_bin_path, "/usr/local/bin/ondrel");
  EXPECT_EQ(config.install_command, "run-it");
}

TEST_F(ProvisionerConfigTest, EachProvisionerReadsTheEnvironmentAgain) {
  env.set("VELK_ONDREL_CLI_BIN_PATH", "/opt/one/ondrel");
  const Provisioner first(ProvisionerPaths::from_setup_root("/s"));
  env.set("VELK_ONDREL_CLI_BIN_PATH", "/opt/two/ondrel");
  const Provisioner second(ProvisionerPaths::from_setup_root("/s"));
  EXPECT_EQ(first.config.cli_bin_path, "/opt/one/ondrel");
  EXPECT_EQ(second.config.cli_bin_path, "/opt/two/ondrel");
}

TEST(ApiServerKey, TakenAsSetWithTheDefaultOnlyWhenUnset) {
  velk::testing::ScopedEnv env;
  env.unset(kApiServerKeyVariable);
  EXPECT_EQ(ondrel_api_server_key(), "PlumRiverGate83&");
  env.set(kApiServerKeyVariable, " spaced key ");
  EXPECT_EQ(ondrel_api_server_key(), " spaced key ");
  env.set(kApiServerKeyVariable, "");
  EXPECT_EQ(ondrel_api_server_key(), "");
  env.set(kApiServerKeyVariable, "\xc3\x28");
  EXPECT_EQ(ondrel_api_server_key(), "PlumRiverGate83&");
}

}  // namespace
}  // namespace velk::provisioner
