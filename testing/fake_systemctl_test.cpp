#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_bin.h"
#include "testing/self_test_support.h"

namespace velk::testing {
namespace {

using ::testing::ElementsAre;

struct Step {
  std::string line;  // systemctl arguments, blank-separated
  std::string out;
  int code;
  std::string err_part = "";
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void run_steps(FakeBin& bin, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE("systemctl " + s.line);
    auto r = run_fake(bin, "systemctl", words(s.line));
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.exit_code, s.code) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(s.err_part));
  }
}

TEST(FakeSystemctlTest, UnitLifecycle) {
  FakeBin bin;
  bin.systemctl().set_unit("nginx.service", "active").set_unit("velk-ondrel-gateway.service", "inactive", "disabled");
  run_steps(bin, {
                     {"is-active nginx.service", "active\n", 0},
                     {"is-active nginx", "active\n", 0},
                     {"is-active velk-ondrel-gateway.service", "inactive\n", 3},
                     {"is-active --quiet velk-ondrel-gateway.service", "", 3},
                     {"is-active unknown.service", "inactive\n", 3},
                     {"stop nginx.service", "", 0},
                     {"is-active nginx.service", "inactive\n", 3},
                     {"start nginx", "", 0},
                     {"is-active nginx.service", "active\n", 0},
                     {"is-enabled velk-ondrel-gateway.service", "disabled\n", 1},
                     {"enable velk-ondrel-gateway.service", "", 0},
                     {"is-enabled velk-ondrel-gateway.service", "enabled\n", 0},
                     {"restart velk-ondrel-gateway.service", "", 0},
                     {"is-active velk-ondrel-gateway.service", "active\n", 0},
                     {"reload velk-ondrel-gateway.service", "", 0},
                     {"disable --now velk-ondrel-gateway.service", "", 0},
                     {"is-active velk-ondrel-gateway.service", "inactive\n", 3},
                     {"reload velk-ondrel-gateway.service", "", 1, "not active"},
                     {"is-enabled unknown.service", "", 1, "No such file or directory"},
                     {"restart unknown.service", "", 5, "Unit unknown.service not found."},
                     {"reset-failed unknown.service", "", 1, "not loaded"},
                     {"status --no-pager --full unknown.service", "", 4, "could not be found"},
                     {"frobnicate", "", 1, "Unknown command verb"},
                     {"reboot", "", 0},
                 });
  EXPECT_EQ(bin.systemctl().active_state("nginx"), "active");
  EXPECT_EQ(bin.calls("systemctl").size(), 24u);
}

TEST(FakeSystemctlTest, UnitThatFailsToStartEndsFailedUntilReset) {
  FakeBin bin;
  bin.systemctl().set_unit("avahi-daemon.service", "failed").fail_to_start("avahi-daemon.service");
  run_steps(bin, {
                     {"is-active avahi-daemon.service", "failed\n", 3},
                     {"is-failed avahi-daemon.service", "failed\n", 0},
                     {"reset-failed avahi-daemon.service", "", 0},
                     {"is-active avahi-daemon.service", "inactive\n", 3},
                     {"restart avahi-daemon.service", "", 1, "Job for avahi-daemon.service failed"},
                     {"is-active avahi-daemon.service", "failed\n", 3},
                     {"show -p ActiveState,SubState,Result avahi-daemon.service", "ActiveState=failed\nSubState=failed\nResult=exit-code\n", 0},
                 });
  auto status = run_fake(bin, "systemctl", {"status", "--no-pager", "--full", "avahi-daemon.service"});
  EXPECT_EQ(status.exit_code, 3);
  EXPECT_THAT(status.out, ::testing::HasSubstr("Active: failed (failed)\n"));
  bin.systemctl().fail_to_start("avahi-daemon", false);
  run_steps(bin, {
                     {"restart avahi-daemon.service", "", 0},
                     {"is-active avahi-daemon.service", "active\n", 0},
                 });
  EXPECT_EQ(run_fake(bin, "systemctl", {"status", "avahi-daemon"}).exit_code, 0);
  auto unit = bin.systemctl().unit("avahi-daemon.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->starts, 1);
}

TEST(FakeSystemctlTest, ShowAnswersPropertyQueries) {
  FakeBin bin;
  bin.systemctl().set_unit("nginx.service", "active").set_property("nginx.service", "ExecMainStartTimestamp", "Sat 2026-12-12");
  run_steps(bin, {
                     {"show -p ActiveState --value nginx.service", "active\n", 0},
                     {"show --property=ActiveState --property=UnitFileState nginx.service", "ActiveState=active\nUnitFileState=enabled\n", 0},
                     {"show -p LoadState,ActiveState --value missing.service", "not-found\ninactive\n", 0},
                     {"show -p ExecMainStartTimestamp nginx", "ExecMainStartTimestamp=Sat 2026-12-12\n", 0},
                 });
  auto all = run_fake(bin, "systemctl", {"show", "nginx.service"});
  EXPECT_THAT(all.out, ::testing::HasSubstr("Id=nginx.service\n"));
  EXPECT_THAT(all.out, ::testing::HasSubstr("ActiveState=active\nSubState=running\n"));
  EXPECT_THAT(all.out, ::testing::HasSubstr("ExecMainStartTimestamp=Sat 2026-12-12\n"));
}

TEST(FakeSystemctlTest, UnitFilesInAUnitFolderAreLoadedAndReloadsCounted) {
  FakeBin bin;
  TempDir units;
  bin.systemctl().add_unit_dir(units.path());
  run_steps(bin, {{"enable velk-ondrel-gateway.service", "", 1, "does not exist"}});
  units.write("velk-ondrel-gateway.service", "[Unit]\n");
  run_steps(bin, {
                     {"daemon-reload", "", 0},
                     {"is-active velk-ondrel-gateway.service", "inactive\n", 3},
                     {"enable velk-ondrel-gateway.service", "", 0},
                     {"restart velk-ondrel-gateway.service", "", 0},
                     {"is-active velk-ondrel-gateway.service", "active\n", 0},
                 });
  EXPECT_EQ(bin.systemctl().daemon_reloads(), 1);
}

TEST(FakeSystemctlTest, RulesOverrideTheStateMachine) {
  FakeBin bin;
  auto sc = bin.systemctl();
  sc.set_unit("velk-ondrel-gateway.service", "inactive");
  sc.program().on({"is-active", "velk-ondrel-gateway.service"}).stdout("activating\n").exit(3).times(2);
  run_steps(bin, {
                     {"is-active velk-ondrel-gateway.service", "activating\n", 3},
                     {"is-active velk-ondrel-gateway.service", "activating\n", 3},
                     {"is-active velk-ondrel-gateway.service", "inactive\n", 3},
                 });
}

TEST(FakeSystemdRunTest, RecordsOnly) {
  FakeBin bin;
  bin.systemd_run();
  auto r = run_fake(bin, "systemd-run", {"--unit", "velk-reboot", "--on-active=3", "/bin/systemctl", "reboot"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(bin.call_lines("systemd-run"), ElementsAre("--unit velk-reboot --on-active=3 /bin/systemctl reboot"));
}

TEST(FakeSudoTest, RunsTheRestOfItsArgumentsFromPath) {
  FakeBin bin;
  bin.sudo();
  bin.systemctl().set_unit("velk-ondrel-gateway.service", "inactive");
  auto r = run_fake(bin, "sudo", {"-n", "systemctl", "restart", "velk-ondrel-gateway.service"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(bin.systemctl().active_state("velk-ondrel-gateway.service"), "active");
  std::vector<std::string> order;
  for (const auto& c : bin.all_calls()) order.push_back(c.program + " " + c.line());
  EXPECT_THAT(order, ElementsAre("sudo -n systemctl restart velk-ondrel-gateway.service",
                                 "systemctl restart velk-ondrel-gateway.service"));
}

TEST(FakeSudoTest, PassesStandardInputAndFailuresThrough) {
  FakeBin bin;
  bin.sudo();
  TempDir dir;
  auto unit = (dir / "velk.service").string();
  auto tee = run_fake(bin, "sudo", {"tee", unit}, "[Unit]\nDescription=x\n");
  EXPECT_EQ(tee.exit_code, 0) << tee.err;
  EXPECT_EQ(dir.read("velk.service"), "[Unit]\nDescription=x\n");

  bin.systemctl();
  auto failing = run_fake(bin, "sudo", {"systemctl", "restart", "unknown.service"});
  EXPECT_EQ(failing.exit_code, 5);
  EXPECT_EQ(failing.err, "Failed to restart unknown.service: Unit unknown.service not found.\n");

  auto missing = run_fake(bin, "sudo", {"no-such-program-velk"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "sudo: no-such-program-velk: command not found\n");
}

TEST(FakeSudoTest, FailsLikeAPasswordPrompt) {
  FakeBin bin;
  bin.sudo().require_password();
  bin.program("tee");
  auto r = run_fake(bin, "sudo", {"tee", "/etc/systemd/system/x.service"}, "unit text");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "sudo: a password is required\n");
  EXPECT_TRUE(bin.calls("tee").empty());
  EXPECT_THAT(bin.call_lines("sudo"), ElementsAre("tee /etc/systemd/system/x.service"));

  bin.sudo().require_password(false);
  EXPECT_EQ(run_fake(bin, "sudo", {"tee", "/dev/null"}).exit_code, 0);
  EXPECT_EQ(bin.calls("tee").size(), 1u);
}

}  // namespace
}  // namespace velk::testing
