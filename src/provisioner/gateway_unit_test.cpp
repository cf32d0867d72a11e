#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "provisioner/api_server_key.h"
#include "provisioner/provisioner.h"
#include "testing/fake_bin.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::provisioner {
namespace {

namespace foundation = daemon::foundation;

namespace fs = std::filesystem;
using velk::testing::read_file;

constexpr std::string_view kDefaultUnit = R"([Unit]
Description=velk Ondrel Managed Gateway
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=root
Group=root
ExecStart=/usr/local/bin/ondrel gateway run --replace
WorkingDirectory=/var/lib/velk-ondrel/setup/runtime/ondrel/ondrel-agent
EnvironmentFile=/var/lib/velk-ondrel/setup/runtime/ondrel/gateway-api-key.env
EnvironmentFile=-/var/lib/velk-ondrel/setup/runtime/ondrel/data/.env
Environment="PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
Environment="ONDREL_MANAGED=1"
Environment="ONDREL_HOME=/var/lib/velk-ondrel/setup/runtime/ondrel/data"
Environment="ONDREL_INSTALL_DIR=/var/lib/velk-ondrel/setup/runtime/ondrel/ondrel-agent"
Environment="HOME=/var/lib/velk-ondrel/setup/runtime/ondrel"
Environment="API_SERVER_ENABLED=true"
Restart=always
RestartSec=5
TimeoutStopSec=210
KillMode=mixed
KillSignal=SIGTERM
NoNewPrivileges=true
ProtectSystem=strict
ProtectHome=false
ProtectControlGroups=true
ProtectKernelTunables=true
ProtectKernelModules=true
PrivateTmp=true
RestrictSUIDSGID=true
LockPersonality=true
RestrictRealtime=true
SystemCallArchitectures=native
ReadWritePaths=/var/lib/velk-ondrel/setup/runtime/ondrel
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
)";

class GatewayUnitTest : public ::testing::Test {
 protected:
  GatewayUnitTest() {
    for (const char* name : {"VELK_ONDREL_CLI_BIN_PATH", "VELK_ONDREL_GATEWAY_SERVICE_NAME",
                             "VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH", "VELK_ONDREL_SYSTEMCTL_BIN"}) {
      env.unset(name);
    }
    env.unset(kApiServerKeyVariable);
  }

  // A provisioner over a temp setup root whose unit lives in a folder that does not exist yet.
  Provisioner temp_provisioner() {
    Provisioner p(ProvisionerPaths::from_setup_root(dir / "setup"));
    p.config.gateway_service_unit_path = dir / "systemd/system/velk-ondrel-gateway.service";
    p.config.systemctl_bin = bin.program_path("systemctl").string();
    fs::create_directories(p.paths.runtime_root);
    return p;
  }

  velk::testing::ScopedEnv env;
  velk::testing::TempDir dir;
  velk::testing::FakeBin bin;
};

TEST_F(GatewayUnitTest, DefaultUnitTextIsPinned) {
  const Provisioner p(ProvisionerPaths::from_setup_root("/var/lib/velk-ondrel/setup"));
  EXPECT_EQ(p.render_managed_gateway_unit(), kDefaultUnit);
  EXPECT_EQ(p.render_managed_gateway_unit().find("PlumRiverGate83&"), std::string::npos);
}

TEST_F(GatewayUnitTest, KeyFileCarriesBothVariablesQuotedForSystemd) {
  const Provisioner p(ProvisionerPaths::from_setup_root("/s"));
  EXPECT_EQ(p.gateway_api_key_file_path(), "/s/runtime/ondrel/gateway-api-key.env");
  EXPECT_EQ(p.render_gateway_api_key_file("PlumRiverGate83&"),
            "API_SERVER_KEY=\"PlumRiverGate83&\"\nONDREL_API_SERVER_KEY=\"PlumRiverGate83&\"\n");
  EXPECT_EQ(p.render_gateway_api_key_file("a\"b\\c$d`e"),
            "API_SERVER_KEY=\"a\\\"b\\\\c\\$d\\`e\"\nONDREL_API_SERVER_KEY=\"a\\\"b\\\\c\\$d\\`e\"\n");
}

TEST_F(GatewayUnitTest, RootWriteCreatesTheFolderWithUnitMode644AndKeyMode600) {
  env.set(kApiServerKeyVariable, "k3y-from-env");
  Provisioner p = temp_provisioner();
  p.effective_uid = [] { return uid_t{0}; };
  // A stale key staging file with a loose mode must not be reused as it is.
  velk::testing::write_file(p.gateway_api_key_file_path().string() + ".tmp", "old");
  fs::permissions(p.gateway_api_key_file_path().string() + ".tmp", fs::perms(0644));

  ASSERT_TRUE(p.write_managed_gateway_unit().has_value());
  const fs::path unit = p.config.gateway_service_unit_path;
  EXPECT_EQ(read_file(unit), p.render_managed_gateway_unit());
  EXPECT_EQ(velk::testing::file_mode(unit), 0644u);
  EXPECT_EQ(read_file(p.gateway_api_key_file_path()),
            "API_SERVER_KEY=\"k3y-from-env\"\nONDREL_API_SERVER_KEY=\"k3y-from-env\"\n");
  EXPECT_EQ(velk::testing::file_mode(p.gateway_api_key_file_path()), 0600u);
  EXPECT_FALSE(fs::exists(unit.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(p.gateway_api_key_file_path().string() + ".tmp"));
  EXPECT_TRUE(bin.all_calls().empty());
}

TEST_F(GatewayUnitTest, RootWriteStagesBesideTheTargetWithTheFinalMode) {
  Provisioner p = temp_provisioner();
  p.effective_uid = [] { return uid_t{0}; };
  // A folder in the way makes the rename fail and leaves the staging file to look at.
  fs::create_directories(p.config.gateway_service_unit_path / "blocker");
  auto result = p.write_managed_gateway_unit();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Io);
  const fs::path staged = p.config.gateway_service_unit_path.string() + ".tmp";
  EXPECT_EQ(staged.filename(), "velk-ondrel-gateway.service.tmp");
  EXPECT_EQ(read_file(staged), p.render_managed_gateway_unit());
  EXPECT_EQ(velk::testing::file_mode(staged), 0644u);

  fs::remove(p.gateway_api_key_file_path());
  fs::create_directories(p.gateway_api_key_file_path() / "blocker");
  ASSERT_FALSE(p.write_managed_gateway_unit().has_value());
  const fs::path staged_key = p.paths.runtime_root / "gateway-api-key.env.tmp";
  EXPECT_EQ(velk::testing::file_mode(staged_key), 0600u);
  EXPECT_EQ(read_file(staged_key), p.render_gateway_api_key_file(kDefaultApiServerKey));
}

TEST_F(GatewayUnitTest, EmptyKeyRefusesToWriteAnything) {
  env.set(kApiServerKeyVariable, "");
  Provisioner p = temp_provisioner();
  p.effective_uid = [] { return uid_t{0}; };
  auto result = p.write_managed_gateway_unit();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "refusing to write the gateway unit: ONDREL_API_SERVER_KEY is empty");
  EXPECT_FALSE(fs::exists(p.config.gateway_service_unit_path.parent_path()));
  EXPECT_FALSE(fs::exists(p.gateway_api_key_file_path()));
}

class GatewayUnitAsUserTest : public GatewayUnitTest {
 protected:
  GatewayUnitAsUserTest() : sudo(bin.sudo()), p(temp_provisioner()) {
    p.effective_uid = [] { return uid_t{1000}; };
    env.set("PATH", bin.path_with_bin_first());
  }
  std::string unit() const { return p.config.gateway_service_unit_path.string(); }
  std::string key() const { return p.gateway_api_key_file_path().string(); }

  velk::testing::FakeSudo sudo;
  Provisioner p;
};

TEST_F(GatewayUnitAsUserTest, SudoSequenceWritesBothFiles) {
  ASSERT_TRUE(p.write_managed_gateway_unit().has_value());
  EXPECT_EQ(bin.call_lines("sudo"), (std::vector<std::string>{
                                        "mkdir -p " + (dir / "systemd/system").string(),
                                        "mkdir -p " + p.paths.runtime_root.string(),
                                        "install -m 600 /dev/null " + key(),
                                        "tee " + key(),
                                        "tee " + unit(),
                                        "chmod 644 " + unit(),
                                    }));
  EXPECT_EQ(read_file(unit()), p.render_managed_gateway_unit());
  EXPECT_EQ(velk::testing::file_mode(unit()), 0644u);
  EXPECT_EQ(read_file(key()), p.render_gateway_api_key_file(kDefaultApiServerKey));
  EXPECT_EQ(velk::testing::file_mode(key()), 0600u);
}

TEST_F(GatewayUnitAsUserTest, FailedUnitTeeReportsSudoErrorAndSkipsChmod) {
  sudo.program().on({"tee", unit()}).stderr("sudo: a terminal is required to read the password\n").exit(1);
  auto result = p.write_managed_gateway_unit();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "sudo tee failed: sudo: a terminal is required to read the password\n");
  const auto calls = bin.call_lines("sudo");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "tee " + unit());
}

TEST_F(GatewayUnitAsUserTest, RefusedSudoStopsBeforeTheKeyIsWritten) {
  sudo.require_password();
  auto result = p.write_managed_gateway_unit();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "sudo install failed: sudo: a password is required\n");
  EXPECT_EQ(bin.call_lines("sudo"), (std::vector<std::string>{"mkdir -p " + (dir / "systemd/system").string(),
                                                               "mkdir -p " + p.paths.runtime_root.string(),
                                                               "install -m 600 /dev/null " + key()}));
  EXPECT_FALSE(fs::exists(key()));
}

TEST_F(GatewayUnitAsUserTest, MissingKeyFolderIsCreatedAsTheRootWriteDoes) {
  fs::remove_all(p.paths.runtime_root);
  const auto written = p.write_managed_gateway_unit();
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(read_file(key()), p.render_gateway_api_key_file(kDefaultApiServerKey));
  EXPECT_EQ(velk::testing::file_mode(key()), 0600u);
  EXPECT_EQ(read_file(unit()), p.render_managed_gateway_unit());
}

TEST_F(GatewayUnitAsUserTest, TeeThatStopsReadingEarlyIsAFailedWrite) {
  struct Case {
    std::string label;
    bool key_file;  // else the unit file
    std::string shell;  // what "sudo tee {file}" does instead; it exits 0
  };
  const Case cases[] = {
      {"key: reads nothing", true, "exit 0"},
      {"key: reads ten bytes", true, "head -c 10 | tee \"$2\""},
      {"unit: reads nothing", false, "exit 0"},
      {"unit: reads ten bytes", false, "head -c 10 | tee \"$2\""},
  };
  for (const Case& c : cases) {
    sudo.program().clear_rules();
    fs::remove(key());
    fs::remove(unit());
    const std::string target = c.key_file ? key() : unit();
    sudo.program().on({"tee", target}).shell(c.shell);
    const auto result = p.write_managed_gateway_unit();
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_TRUE(result.error().to_string().starts_with("failed to write unit file: ")) << result.error().to_string();
    // Nothing runs after the failed write: no unit write after the key, no chmod after the unit.
    EXPECT_EQ(bin.call_lines("sudo").back(), "tee " + target) << c.label;
  }
}

class ActiveWaitTest : public GatewayUnitTest {
 protected:
  ActiveWaitTest() : systemctl(bin.systemctl()), p(temp_provisioner()) {
    start = clock.steady_now();
    systemctl.program()
        .on({"status", "--no-pager", "--full", "velk-ondrel-gateway.service"})
        .stdout("  gateway: activating (auto-restart)  \n")
        .exit(3);
  }
  std::chrono::nanoseconds slept() { return clock.steady_now() - start; }

  daemon::foundation::ManualClock clock;
  daemon::foundation::ScopedClock installed{clock};
  std::chrono::steady_clock::time_point start;
  velk::testing::FakeSystemctl systemctl;
  Provisioner p;
};

TEST_F(ActiveWaitTest, TenActivatingAnswersGiveTheStatusInTheError) {
  systemctl.set_unit("velk-ondrel-gateway.service", "activating");
  auto result = p.wait_for_managed_gateway_active();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Managed Ondrel gateway service 'velk-ondrel-gateway.service' did not report active after restart. "
            "stdout: gateway: activating (auto-restart) stderr: ");
  std::vector<std::string> expected(10, "is-active velk-ondrel-gateway.service");
  expected.push_back("status --no-pager --full velk-ondrel-gateway.service");
  EXPECT_EQ(bin.call_lines("systemctl"), expected);
  EXPECT_EQ(slept(), std::chrono::milliseconds(5000));
}

TEST_F(ActiveWaitTest, ActiveOnTheThirdQueryStopsWaiting) {
  systemctl.set_unit("velk-ondrel-gateway.service", "active");
  systemctl.program().on({"is-active", "velk-ondrel-gateway.service"}).stdout("activating\n").exit(3).times(2);
  p.effective_uid = [] { return uid_t{1000}; };  // the query never goes through sudo
  ASSERT_TRUE(p.wait_for_managed_gateway_active().has_value());
  EXPECT_EQ(bin.call_lines("systemctl").size(), 3u);
  EXPECT_TRUE(bin.call_lines("sudo").empty());
  EXPECT_EQ(slept(), std::chrono::milliseconds(1000));
}

TEST_F(ActiveWaitTest, ActiveTextWithAFailingExitDoesNotCount) {
  systemctl.program().on({"is-active", "velk-ondrel-gateway.service"}).stdout("active\n").exit(1);
  ASSERT_FALSE(p.wait_for_managed_gateway_active().has_value());
  EXPECT_EQ(bin.call_lines("systemctl").size(), 11u);
}

}  // namespace
}  // namespace velk::provisioner
