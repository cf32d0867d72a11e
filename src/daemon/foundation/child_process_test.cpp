#include "daemon/foundation/child_process.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::foundation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::testing::TempDir;

ChildRequest shell(const std::string& script) {
  ChildRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  return request;
}

TEST(ExitStatus, Texts) {
  const std::pair<int, std::string> cases[] = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& [wait_status, expected] : cases) {
    EXPECT_EQ(ExitStatus::from_wait_status(wait_status).to_string(), expected) << wait_status;
  }
  EXPECT_TRUE(ExitStatus::from_wait_status(0).success());
  EXPECT_FALSE(ExitStatus::from_wait_status(SIGKILL).success());
  EXPECT_EQ(ExitStatus::from_wait_status(3 << 8).signal_text(), "");
}

TEST(RunChild, CapturesBothStreamsSeparatelyAsRawBytes) {
  const auto run = run_child(shell("printf 'out\\377\\n'; printf 'err\\n' >&2; exit 4"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "out\xFF\n");
  EXPECT_EQ(run->stderr_bytes, "err\n");
  EXPECT_EQ(run->status.code, 4);
  EXPECT_FALSE(run->timed_out);
}

TEST(RunChild, TimeLimitKillsARunningChild) {
  ChildRequest request = shell("echo started; exec sleep 1000");
  request.time_limit = 200ms;
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  EXPECT_EQ(run->stdout_bytes, "started\n");
}

TEST(RunChild, TimeLimitCatchesAChildThatClosedItsStreams) {
  ChildRequest request = shell("exec >/dev/null 2>&1; exec sleep 1000");
  request.time_limit = 200ms;
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
}

TEST(RunChild, TimeLimitEndsTheRunWhileABackgroundChildHoldsThePipe) {
  // The background sleep keeps the output pipe open; the group kill takes it down too.
  ChildRequest request = shell("sleep 1000 & wait");
  request.time_limit = 200ms;
  request.own_process_group = true;
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
}

TEST(RunChild, ChildFinishingInTimeIsNotTimedOut) {
  ChildRequest request = shell("echo done");
  request.time_limit = 600s;
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.code, 0);
  EXPECT_EQ(run->stdout_bytes, "done\n");
}

TEST(RunChild, FeedsStandardInputWhileReadingOutput) {
  ChildRequest request;
  request.program = "cat";
  request.stdin_mode = ChildStdin::Bytes;
  request.stdin_bytes = std::string(3 * 1048576, 'x') + "end";
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes.size(), request.stdin_bytes.size());
  EXPECT_EQ(run->stdout_bytes, request.stdin_bytes);
}

TEST(RunChild, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  ChildRequest request = shell("exec 0<&-; echo closed");
  request.stdin_mode = ChildStdin::Bytes;
  request.stdin_bytes = std::string(4 * 1048576, 'x');
  const auto run = run_child(request);  // the write meets a closed pipe: EPIPE, no SIGPIPE
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "closed\n");
  EXPECT_EQ(run->status.code, 0);
}

TEST(RunChild, EnvironmentChangesWorkingFolderAndChildSearchPath) {
  TempDir dir;
  const fs::path tool = dir.write("bin/velk-only-here", "#!/bin/sh\necho \"[$VELK_SET][${HOME-unset}]\"; pwd\n");
  ::chmod(tool.c_str(), 0755);
  const fs::path work = dir.mkdir("work");
  ChildRequest request;
  request.program = "velk-only-here";
  request.env_changes = {{"VELK_SET", "yes"}, {"HOME", std::nullopt}, {"PATH", (dir / "bin").string() + ":/bin"}};
  request.working_dir = work;
  const auto run = run_child(request);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->stdout_bytes, "[yes][unset]\n" + work.string() + "\n");
}

// With no changes the child sees the environment as it is at the call, not an older copy.
TEST(RunChild, UnchangedEnvironmentIsTheCurrentOne) {
  velk::testing::ScopedEnv env;
  env.set("VELK_CHILD_SEES", "first");
  EXPECT_EQ(run_child(shell("echo \"$VELK_CHILD_SEES\""))->stdout_bytes, "first\n");
  env.set("VELK_CHILD_SEES", "second");
  env.unset("HOME");
  EXPECT_EQ(run_child(shell("echo \"$VELK_CHILD_SEES ${HOME-unset}\""))->stdout_bytes, "second unset\n");
}

TEST(RunChild, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  ChildRequest request;
  request.program = "/usr/bin/env";
  request.clear_env = true;
  request.env_changes = {{"ONLY", "1"}};
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "ONLY=1\n");
}

TEST(RunChild, StartFailuresAreErrors) {
  ChildRequest missing;
  missing.program = "/nonexistent/tool";
  const auto run = run_child(missing);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().value(), ENOENT);

  ChildRequest bad_dir = shell("true");
  bad_dir.working_dir = "/nonexistent-folder";
  const auto in_missing_dir = run_child(bad_dir);
  ASSERT_FALSE(in_missing_dir);
  EXPECT_EQ(in_missing_dir.error().value(), ENOENT);
}

}  // namespace
}  // namespace velk::daemon::foundation
