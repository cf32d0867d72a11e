#include "daemon/foundation/command_runner.h"

#include <csignal>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/fake_bin.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;

const std::string kReplacementChar = "\xEF\xBF\xBD";

// An expected runner result: a success text or the failure's text.
using Expected = std::expected<std::string, std::string>;

// Runner results as text, so a failed comparison shows them. Failures are `Message` errors.
std::string shown(const CommandText& result) {
  if (result) return "success: " + *result;
  if (result.error().kind() != DaemonError::Kind::Message) return "failure of another kind: " + result.error().to_string();
  return "failure: " + result.error().to_string();
}
std::string want(const Expected& result) { return result ? "success: " + *result : "failure: " + result.error(); }

// A /bin/sh program in the test's folder.
std::string shell_program(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

struct RunnerCase {
  std::string label;
  std::string body;
  Expected blocking;      // "{p}" stands for the program path
  Expected asynchronous;  // run_systemctl's result
};

std::string fill(std::string text, const std::string& program) {
  if (const auto at = text.find("{p}"); at != std::string::npos) text.replace(at, 3, program);
  return text;
}

Expected fill(const Expected& result, const std::string& program) {
  if (result) return fill(*result, program);
  return std::unexpected(fill(result.error(), program));
}

TEST(CommandRunners, ResultTextsFollowExitStatusAndStreams) {
  const RunnerCase cases[] = {
      {.label = "stdout", .body = "echo '  hello  '", .blocking = "hello", .asynchronous = "hello"},
      {.label = "stderr only, exit 0", .body = "echo warn >&2", .blocking = "warn", .asynchronous = "warn"},
      {.label = "silent, exit 0", .body = "exit 0", .blocking = "ok", .asynchronous = "exit-0"},
      {.label = "silent, exit 3", .body = "exit 3",
       .blocking = std::unexpected("{p} exited with status exit status: 3"), .asynchronous = "exit-3"},
      {.label = "both streams, exit 1", .body = "echo out; echo err >&2; exit 1", .blocking = std::unexpected("err"),
       .asynchronous = "out"},
      {.label = "both streams, exit 0", .body = "echo out; echo err >&2", .blocking = "out", .asynchronous = "out"},
      {.label = "stdout, exit 3", .body = "echo inactive; exit 3",
       .blocking = std::unexpected("{p} exited with status exit status: 3"), .asynchronous = "inactive"},
      {.label = "stderr, exit 1", .body = "echo failed >&2; exit 1", .blocking = std::unexpected("failed"),
       .asynchronous = "failed"},
      {.label = "killed", .body = "kill -9 $$",
       .blocking = std::unexpected("{p} exited with status signal: 9 (SIGKILL)"), .asynchronous = "exit-0"},
      {.label = "terminated", .body = "kill -TERM $$",
       .blocking = std::unexpected("{p} exited with status signal: 15 (SIGTERM)"), .asynchronous = "exit-0"},
      {.label = "invalid UTF-8, blank lines", .body = "printf '\\n\\n  a\\377b\\342\\202 \\n\\n'",
       .blocking = "a" + kReplacementChar + "b" + kReplacementChar, .asynchronous = "a" + kReplacementChar + "b" + kReplacementChar},
      {.label = "stdin is the null device", .body = "if read line; then echo got; else echo eof; fi", .blocking = "eof",
       .asynchronous = "eof"},
  };
  TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    const std::string program = shell_program(dir, "p" + std::to_string(index++), c.body);
    EXPECT_EQ(shown(run_command_blocking(program, {})), want(fill(c.blocking, program))) << c.label;
    EXPECT_EQ(shown(run_systemctl_blocking(program, {"is-active", "x"})), want(fill(c.blocking, program))) << c.label;
    EXPECT_EQ(shown(run_systemctl(program, {"is-active", "x"})), want(fill(c.asynchronous, program))) << c.label;
  }
}

TEST(CommandRunners, ProgramsThatCannotStart) {
  TempDir dir;
  const fs::path not_executable = dir.write("plain", "#!/bin/sh\necho hi\n");
  ::chmod(not_executable.c_str(), 0644);
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/velk-tool", "unable to run /nonexistent/velk-tool: No such file or directory (os error 2)"},
      {"velk-no-such-program", "unable to run velk-no-such-program: No such file or directory (os error 2)"},
      {not_executable.string(), "unable to run " + not_executable.string() + ": Permission denied (os error 13)"},
  };
  velk::testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");  // an unreadable folder on PATH would turn the error into EACCES
  for (const auto& [program, expected] : cases) {
    EXPECT_EQ(shown(run_command_blocking(program, {})), want(std::unexpected(expected))) << program;
    EXPECT_EQ(shown(run_systemctl(program, {"status"})), want(std::unexpected(expected))) << program;
  }
}

TEST(CommandRunners, ChildPastItsTimeLimitFailsWithTheLimitNamed) {
  TempDir dir;
  const std::string program = shell_program(dir, "hung", "echo started; sleep 1000");
  EXPECT_EQ(shown(run_command_blocking(program, {}, std::chrono::seconds(1))),
            want(std::unexpected(program + " timed out after 1 seconds")));
}

TEST(CommandRunners, PassesArgumentsVerbatimWithoutAShell) {
  TempDir dir;
  const std::string program = shell_program(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  EXPECT_EQ(shown(run_command_blocking(program, {"a b", "$HOME", "", "'q'"})), want("[a b][$HOME][]['q']"));
}

TEST(CommandRunners, ChildInheritsEnvironmentWorkingFolderAndSearchPath) {
  TempDir dir;
  shell_program(dir, "velk-probe-tool", "echo \"$VELK_PROBE_VALUE\"; pwd");
  velk::testing::ScopedEnv env;
  env.set("VELK_PROBE_VALUE", "inherited");
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  const auto result = run_command_blocking("velk-probe-tool", {});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, "inherited\n" + fs::current_path().string());
}

TEST(CommandRunners, ChildWritingAMebibyteToEachStreamCompletes) {
  TempDir dir;
  // stderr first: a runner reading stdout to its end before touching stderr would wait forever.
  const std::string program = shell_program(
      dir, "loud", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; exit 1");
  const auto failed = run_command_blocking(program, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), std::string(1048576, 'e'));
  const auto queried = run_systemctl(program, {});
  ASSERT_TRUE(queried);
  EXPECT_EQ(*queried, std::string(1048576, 'o'));
}

TEST(CommandRunnersWithFakeBin, AnswersOfAFakeProgram) {
  velk::testing::FakeBin bin;
  auto& tool = bin.program("velk-tool");
  tool.on({"warn"}).stderr("careful\n").exit(0);
  tool.on({"fail"}).exit(3);
  tool.on({"both"}).stdout("out\n").stderr("err\n").exit(1);
  tool.on({"die"}).kill_self(SIGKILL);
  tool.on({"loud"}).shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  const std::string program = tool.path().string();

  EXPECT_EQ(shown(run_command_blocking(program, {"warn"})), want("careful"));
  EXPECT_EQ(shown(run_command_blocking(program, {"fail"})), want(std::unexpected(program + " exited with status exit status: 3")));
  EXPECT_EQ(shown(run_systemctl(program, {"fail"})), want("exit-3"));
  EXPECT_EQ(shown(run_command_blocking(program, {"both"})), want(std::unexpected("err")));
  EXPECT_EQ(shown(run_command_blocking(program, {"die"})), want(std::unexpected(program + " exited with status signal: 9 (SIGKILL)")));
  EXPECT_EQ(shown(run_systemctl(program, {"die"})), want("exit-0"));
  EXPECT_EQ(shown(run_command_blocking(program, {"loud"})), want(std::string(1048576, 'o')));
  EXPECT_EQ(tool.call_lines(), (std::vector<std::string>{"warn", "fail", "fail", "both", "die", "die", "loud"}));
}

TEST(CommandRunnersWithFakeBin, SystemctlQueryReadsThePrintedStateWhateverTheExitCode) {
  velk::testing::FakeBin bin;
  auto systemctl = bin.systemctl();
  systemctl.set_unit("velk-gateway.service", "inactive");
  systemctl.set_unit("nginx.service", "active");
  const std::string program = systemctl.program().path().string();

  // "inactive" comes on stdout with status 3: the query keeps the text, the action runner fails.
  EXPECT_EQ(shown(run_systemctl(program, {"is-active", "velk-gateway.service"})), want("inactive"));
  EXPECT_EQ(shown(run_systemctl(program, {"is-active", "nginx.service"})), want("active"));
  EXPECT_EQ(shown(run_systemctl_blocking(program, {"is-active", "velk-gateway.service"})), want(std::unexpected(program + " exited with status exit status: 3")));
  EXPECT_EQ(shown(run_systemctl_blocking(program, {"restart", "velk-gateway.service"})), want("ok"));
  EXPECT_EQ(systemctl.active_state("velk-gateway.service"), "active");
}

}  // namespace
}  // namespace velk::daemon::foundation
