#include "provisioner/provisioner_command.h"

#include <gtest/gtest.h>

#include "provisioner/provisioner.h"
#include "testing/fake_bin.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::provisioner {
namespace {

namespace foundation = daemon::foundation;

foundation::Result<CommandResult> run_shell(const std::string& script,
                                            std::chrono::seconds limit = kCommandTimeLimit) {
  return execute_command(CommandSpec::direct("test", "/bin/sh", {"-c", script}), limit);
}

TEST(CommandSpec, DisplayJoinsProgramAndArgumentsWithoutQuoting) {
  EXPECT_EQ(CommandSpec::direct("l", "/usr/bin/true", {}).display, "/usr/bin/true");
  const auto spec = CommandSpec::direct("l", "sudo", {"systemctl", "restart", "a b.service"});
  EXPECT_EQ(spec.display, "sudo systemctl restart a b.service");
  EXPECT_EQ(spec.program, "sudo");
  EXPECT_EQ(spec.args.size(), 3u);
  EXPECT_EQ(spec.label, "l");
}

TEST(TruncateOutput, TrimsAndCutsAtTwoHundredFortyCharacters) {
  const std::string exactly(240, 'x');
  EXPECT_EQ(truncate_output("  \n" + exactly + "\t\n"), exactly);
  EXPECT_EQ(truncate_output(exactly + "y"), exactly + "...");
  // Characters, not bytes: 241 two-byte characters keep 240 of them.
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(truncate_output(wide), wide.substr(0, 480) + "...");
}

TEST(ExecuteCommand, CapturesStatusAndBothStreams) {
  auto result = run_shell("printf ' out \\n'; printf 'err\\n' >&2; exit 3");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, (CommandResult{"exit code 3", "out", "err", false}));

  result = run_shell("true");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (CommandResult{"exit code 0", "", "", true}));
}

TEST(ExecuteCommand, LongOutputIsCutAndLargeOutputDoesNotStall) {
  auto result = run_shell("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_text, std::string(240, 'a') + "...");
  EXPECT_EQ(result->stderr_text, std::string(240, 'b') + "...");
  EXPECT_EQ(result->stdout_text.size(), 243u);
}

TEST(ExecuteCommand, InvalidUtf8StreamReadsAsEmpty) {
  auto result = run_shell("printf 'ok'; printf '\\377\\376 bad' >&2; exit 1");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->stdout_text, "ok");
  EXPECT_EQ(result->stderr_text, "");
  EXPECT_EQ(command_failed_error("thing", "sh -c x", *result), "thing command failed: sh -c x (exit code 1)");
}

TEST(ExecuteCommand, SignalStatusNamesTheSignal) {
  auto result = run_shell("kill -9 $$");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "signal: 9 (SIGKILL)");
  EXPECT_FALSE(result->success);
}

TEST(ExecuteCommand, TimeLimitKillsAndDropsOutput) {
  auto result = run_shell("echo started; exec sleep 60", std::chrono::seconds(1));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (CommandResult{"timed out", "", "command timed out after 1 seconds", false}));
  EXPECT_EQ(command_failed_error("L", "sleep 60", *result),
            "L command failed: sleep 60 (timed out): command timed out after 1 seconds");
}

TEST(ExecuteCommand, ProgramThatCannotStartIsAnIoError) {
  auto result = execute_command(CommandSpec::direct("l", "/nonexistent/program", {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

class SystemctlCommandTest : public ::testing::Test {
 protected:
  SystemctlCommandTest() : provisioner(ProvisionerPaths::from_setup_root(dir.path()), ProvisionerConfig{}) {
    provisioner.config.systemctl_bin = bin.program_path("systemctl").string();
    provisioner.config.gateway_service_name = "velk-ondrel-gateway.service";
    systemctl.program();  // installs the fake
    env.set("PATH", bin.path_with_bin_first());
  }
  void act_as_user() {
    provisioner.effective_uid = [] { return uid_t{1000}; };
  }
  void act_as_root() {
    provisioner.effective_uid = [] { return uid_t{0}; };
  }

  velk::testing::TempDir dir;
  velk::testing::FakeBin bin;
  velk::testing::FakeSystemctl systemctl = bin.systemctl();
  velk::testing::ScopedEnv env;
  Provisioner provisioner;
};

TEST_F(SystemctlCommandTest, RootRunsTheConfiguredProgram) {
  act_as_root();
  ASSERT_TRUE(provisioner.run_systemctl_command({"daemon-reload"}, "reload").has_value());
  EXPECT_EQ(bin.call_lines("systemctl"), (std::vector<std::string>{"daemon-reload"}));
  EXPECT_TRUE(bin.call_lines("sudo").empty());
}

TEST_F(SystemctlCommandTest, OthersGoThroughSudoAndIgnoreTheConfiguredProgram) {
  act_as_user();
  bin.sudo();
  provisioner.config.systemctl_bin = "/nonexistent/systemctl";
  ASSERT_TRUE(provisioner.run_systemctl_command({"daemon-reload"}, "reload").has_value());
  EXPECT_EQ(bin.call_lines("sudo"), (std::vector<std::string>{"systemctl daemon-reload"}));
  EXPECT_EQ(bin.call_lines("systemctl"), (std::vector<std::string>{"daemon-reload"}));
}

TEST_F(SystemctlCommandTest, FailureNamesLabelCommandStatusAndError) {
  act_as_user();
  bin.sudo();
  systemctl.program().on({"restart", "velk-ondrel-gateway.service"}).stderr("Job failed. See journal.\n").exit(1);
  auto result =
      provisioner.run_systemctl_command({"restart", "velk-ondrel-gateway.service"}, "systemctl restart for repair");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), foundation::DaemonError::Kind::Message);
  EXPECT_EQ(result.error().to_string(),
            "systemctl restart for repair command failed: sudo systemctl restart velk-ondrel-gateway.service "
            "(exit code 1): Job failed. See journal.");
}

TEST_F(SystemctlCommandTest, BestEffortAcceptsAFailedRunButNotAMissingProgram) {
  act_as_root();
  systemctl.program().on({"reset-failed", "nothing.service"}).stderr("Unit nothing.service not loaded.\n").exit(1);
  EXPECT_TRUE(provisioner.run_best_effort_systemctl_command({"reset-failed", "nothing.service"}).has_value());
  provisioner.config.systemctl_bin = "/nonexistent/systemctl";
  auto missing = provisioner.run_best_effort_systemctl_command({"reset-failed", "nothing.service"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), foundation::DaemonError::Kind::Io);
}

}  // namespace
}  // namespace velk::provisioner
