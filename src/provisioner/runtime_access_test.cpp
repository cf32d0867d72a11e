#include "provisioner/runtime_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "provisioner/api_server_key.h"
#include "provisioner/provisioner.h"
#include "testing/fake_bin.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::provisioner {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;

struct Owner {
  gid_t group;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << "group " << o.group << " mode 0" << std::oct << o.mode << std::dec;
}

Owner owner_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_gid, info.st_mode & 07777};
}

// The group the tests hand to the runtime tree: any group of the machine other than root's.
constexpr const char* kTestGroup = "daemon";

class RuntimeAccessTest : public ::testing::Test {
 protected:
  RuntimeAccessTest() : systemctl(bin.systemctl()), provisioner(ProvisionerPaths::from_setup_root(dir / "setup")) {
    env.unset("VELK_ONDREL_ORIG_HOME").unset("SUDO_USER").set("HOME", "/var/lib/velk-ondrel");
    env.unset(kApiServerKeyVariable).unset(kCliGroupVariable);
    provisioner.effective_uid = [] { return uid_t{0}; };
    provisioner.config.systemctl_bin = bin.program_path("systemctl").string();
    provisioner.config.gateway_service_name = "velk-ondrel-gateway.service";
    provisioner.config.gateway_service_unit_path = dir / "systemd/velk-ondrel-gateway.service";
    // systemd knows the unit once the repair has written its file there.
    systemctl.add_unit_dir(dir / "systemd");
    clock.set_unix_seconds(1700000000);
    root = provisioner.paths.runtime_root;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group to another group needs root";
    auto group = lookup_group_id(kTestGroup);
    if (!group || !*group) GTEST_SKIP() << "no group " << kTestGroup;
    gid = **group;
  }

  // The installed runtime: folders 0755, ".env" 0644, program 0755, all of group root; no ".local/bin".
  void make_runtime_tree() {
    for (const char* sub : {"", "config", "data", "logs", "ondrel-agent", "ondrel-agent/venv", "ondrel-agent/venv/bin"}) {
      fs::create_directories(root / sub);
      fs::permissions(root / sub, fs::perms(0755));
    }
    write(root / "data/.env", "OPENAI_API_KEY=x\n", 0644);
    program = write(root / "ondrel-agent/venv/bin/ondrel", "\x7f" "ELF", 0755);
  }

  fs::path write(const fs::path& path, std::string_view content, mode_t mode) {
    fs::create_directories(path.parent_path());
    velk::testing::write_file(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::vector<fs::path> tree_targets() const {
    return {root,
            root / "config",
            root / "data",
            root / "logs",
            root / "ondrel-agent",
            root / "ondrel-agent/venv",
            root / "ondrel-agent/venv/bin",
            root / "ondrel-agent/venv/bin/ondrel"};
  }

  std::chrono::nanoseconds slept() { return clock.steady_now() - std::chrono::steady_clock::time_point{}; }

  velk::testing::TempDir dir;
  velk::testing::FakeBin bin;
  velk::testing::FakeSystemctl systemctl;
  velk::testing::ScopedEnv env;
  daemon::foundation::ManualClock clock;
  daemon::foundation::ScopedClock installed{clock};
  Provisioner provisioner;
  fs::path root;
  fs::path program;
  gid_t gid = 0;
};

TEST_F(RuntimeAccessTest, FullRepairFixesAccessRestartsTheGatewayAndRecordsIt) {
  make_runtime_tree();
  env.set(kCliGroupVariable, std::string(" ") + kTestGroup + " ");

  auto repaired = provisioner.repair_runtime_access();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();

  EXPECT_EQ(bin.call_lines("systemctl"), (std::vector<std::string>{
                                             "daemon-reload",
                                             "reset-failed velk-ondrel-gateway.service",
                                             "enable velk-ondrel-gateway.service",
                                             "restart velk-ondrel-gateway.service",
                                             "is-active velk-ondrel-gateway.service",
                                         }));
  for (const auto& target : tree_targets()) EXPECT_EQ(owner_of(target), (Owner{gid, 0750})) << target;
  EXPECT_EQ(owner_of(root / "data/.env"), (Owner{gid, 0640}));
  EXPECT_FALSE(fs::exists(root / ".local"));

  EXPECT_EQ(read_file(provisioner.config.gateway_service_unit_path), provisioner.render_managed_gateway_unit());
  EXPECT_EQ(owner_of(provisioner.gateway_api_key_file_path()).mode, 0600u);

  const fs::path record = provisioner.paths.runtime_repair_state_path;
  // The pauses of the steady checks moved the clock on by one second.
  EXPECT_EQ(read_file(record), "{\n  \"version\": 1,\n  \"repaired_at_unix\": 1700000001\n}");
  EXPECT_EQ(owner_of(record).mode, 0640u);
  EXPECT_EQ(owner_of(record.parent_path()).mode, 0750u);
  EXPECT_FALSE(fs::exists(record.string() + ".tmp"));
  // Two steady checks of three attempts each, two pauses each; the gateway was active at once.
  EXPECT_EQ(slept(), std::chrono::milliseconds(1000));
}

TEST_F(RuntimeAccessTest, HostileWrapperAndLinksOutOfTheTreeChangeNothingOutside) {
  make_runtime_tree();
  fs::remove(program);
  env.set(kCliGroupVariable, kTestGroup);
  const fs::path victim = write(dir / "outside/victim", "\x7f" "ELF", 0755);
  const fs::path secret = write(dir / "outside/shadow", "secret", 0600);
  fs::create_directories(dir / "outside/logs");
  fs::permissions(dir / "outside/logs", fs::perms(0700));
  write(root / ".local/bin/ondrel", "#!/bin/sh\nexec \"" + victim.string() + "\" \"$@\"\n", 0755);
  fs::remove(root / "data/.env");
  fs::create_symlink(secret, root / "data/.env");
  fs::remove_all(root / "logs");
  fs::create_symlink(dir / "outside/logs", root / "logs");
  velk::testing::LogCapture log;

  ASSERT_EQ(provisioner.resolve_runtime_ondrel_binary(), fs::canonical(victim));
  auto repaired = provisioner.repair_runtime_access();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();

  EXPECT_EQ(owner_of(victim), (Owner{0, 0755}));
  EXPECT_EQ(owner_of(secret), (Owner{0, 0600}));
  EXPECT_EQ(owner_of(dir / "outside/logs"), (Owner{0, 0700}));
  EXPECT_EQ(owner_of(root), (Owner{gid, 0750}));
  EXPECT_EQ(owner_of(root / ".local/bin"), (Owner{gid, 0750}));
  EXPECT_EQ(owner_of(root / ".local/bin/ondrel").mode, 0755u);  // a wrapper is not a target itself
  EXPECT_TRUE(log.contains("runtime program lies outside the runtime tree"));
  EXPECT_TRUE(log.contains(victim.string()));
  EXPECT_TRUE(log.contains("runtime path leads outside the runtime tree"));
}

TEST_F(RuntimeAccessTest, NoProgramFailsBeforeTouchingAnything) {
  if (fs::exists("/usr/local/bin/ondrel") || fs::exists("/usr/bin/ondrel")) GTEST_SKIP() << "ondrel installed here";
  make_runtime_tree();
  fs::remove(program);
  env.set(kCliGroupVariable, kTestGroup);
  auto repaired = provisioner.repair_runtime_access();
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().to_string(),
            "managed Ondrel runtime binary is unavailable; rerun provisioning before repairing runtime access");
  EXPECT_EQ(owner_of(root), (Owner{0, 0755}));
  EXPECT_TRUE(bin.all_calls().empty());
  EXPECT_FALSE(fs::exists(provisioner.config.gateway_service_unit_path));
  EXPECT_FALSE(fs::exists(provisioner.paths.runtime_repair_state_path));
}

TEST_F(RuntimeAccessTest, MissingConfiguredGroupIsAnError) {
  make_runtime_tree();
  env.set(kCliGroupVariable, "no-such-group-velk-test");
  auto repaired = provisioner.repair_runtime_access();
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().to_string(),
            "Configured Ondrel CLI group 'no-such-group-velk-test' from VELK_ONDREL_CLI_GROUP does not exist on this "
            "device.");
  EXPECT_EQ(owner_of(root), (Owner{0, 0755}));
  EXPECT_TRUE(bin.all_calls().empty());
}

TEST_F(RuntimeAccessTest, WithoutAnyGroupTheSteadyCheckChangesNothing) {
  auto velk_group = lookup_group_id(kDefaultCliGroup);
  if (!velk_group || *velk_group) GTEST_SKIP() << "this machine has a velk group";
  make_runtime_tree();
  ASSERT_TRUE(provisioner.ensure_runtime_cli_access_stable(program).has_value());
  EXPECT_EQ(owner_of(root), (Owner{0, 0755}));
  EXPECT_EQ(owner_of(root / "data/.env"), (Owner{0, 0644}));
  EXPECT_EQ(slept(), std::chrono::nanoseconds(0));
}

TEST_F(RuntimeAccessTest, AccessThatCannotHoldFailsAfterTwelveAttempts) {
  make_runtime_tree();
  env.set(kCliGroupVariable, kTestGroup);
  // A folder named ".env" is never changed by the rules, so the check never matches.
  fs::remove(root / "data/.env");
  fs::create_directories(root / "data/.env");
  auto result = provisioner.ensure_runtime_cli_access_stable(program);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Managed Ondrel runtime CLI access did not stabilize after gateway startup; the velk shell wrapper may not "
            "be able to read ONDREL_HOME/.env.");
  EXPECT_EQ(slept(), std::chrono::milliseconds(12 * 250));
}

TEST_F(RuntimeAccessTest, CheckSeesMissingEnvAsMatchingAndLooseEnvAsNot) {
  make_runtime_tree();
  env.set(kCliGroupVariable, kTestGroup);
  ASSERT_TRUE(provisioner.refresh_runtime_cli_access(program).has_value());
  EXPECT_EQ(provisioner.runtime_cli_access_matches(gid, program), true);
  ::chmod((root / "data/.env").c_str(), 0644);
  EXPECT_EQ(provisioner.runtime_cli_access_matches(gid, program), false);
  fs::remove(root / "data/.env");
  EXPECT_EQ(provisioner.runtime_cli_access_matches(gid, program), true);
  ::chmod((root / "logs").c_str(), 02750);
  EXPECT_EQ(provisioner.runtime_cli_access_matches(gid, program), true);  // only the permission bits count
  ::chmod((root / "logs").c_str(), 0755);
  EXPECT_EQ(provisioner.runtime_cli_access_matches(gid, program), false);
}

}  // namespace
}  // namespace velk::provisioner
