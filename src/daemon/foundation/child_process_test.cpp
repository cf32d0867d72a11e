#include "daemon/foundation/child_process.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/boot_time_marks.h"
#include "testing/growing_limits.h"
#include "testing/refused_openat2.h"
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

// Whether the process has ended (gone, or a zombie left for its new parent), waiting a while.
bool process_ends(pid_t pid) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    const std::size_t name_end = stat.rfind(')');
    if (stat.empty() || name_end == std::string::npos) return true;
    const char state = name_end + 2 < stat.size() ? stat[name_end + 2] : '?';
    if (state == 'Z' || state == 'X') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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

// A child under a time limit: ended at the limit together with everything it started, or let
// finish when it ends in time. A script writes the pid of a grandchild to $PID_FILE, and calls
// `mark` to note the boot time as it gets there.
struct TimeLimitCase {
  std::string name;
  std::string script;
  std::chrono::milliseconds time_limit;
  bool timed_out;
  std::optional<int> signal;               // none: not looked at
  std::optional<int> exit_code;            // none: not looked at
  std::optional<std::string> output;       // none: not looked at
  std::optional<std::size_t> output_size;  // none: not looked at
  bool writes_grandchild = false;          // the pid file holds a grandchild that would run for long
  bool marks = false;                      // the script marks where the part under test begins
};

void PrintTo(const TimeLimitCase& c, std::ostream* out) { *out << c.name; }

class RunChildTimeLimit : public ::testing::TestWithParam<TimeLimitCase> {};

// Whether a grandchild's pid was written whole.
std::optional<pid_t> grandchild_of(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  std::string line;
  if (!std::getline(in, line) || in.eof() || line.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stoi(line));
}

// The set-up is what the script does before the part under test: starting its grandchild, and
// getting to its mark within the first half of the limit (what it printed before, or its own end
// after, then had the other half to be seen). An attempt in which a busy host kept the script from
// that proves nothing and is made again under a longer limit; any other attempt is final, whatever
// its outcome.
bool set_up_in_time(const TimeLimitCase& c, const TempDir& dir, std::chrono::milliseconds started,
                    std::chrono::milliseconds limit) {
  if (c.writes_grandchild && !grandchild_of(dir / "pid")) return false;
  return !c.marks || velk::testing::marked_in_first_half(dir / "mark", started, limit);
}

TEST_P(RunChildTimeLimit, EndsTheChildAndWhatItStarted) {
  const TimeLimitCase& c = GetParam();
  TempDir dir;
  std::optional<ChildOutput> run;
  bool final_attempt = false;
  for (const auto limit : velk::testing::growing_limits(c.time_limit)) {
    fs::remove(dir / "pid");
    fs::remove(dir / "mark");
    ChildRequest request = shell("mark() { " + velk::testing::shell_mark(dir / "mark") + "; }; " + c.script);
    request.env_changes = {{"PID_FILE", (dir / "pid").string()}};
    request.time_limit = limit;
    const auto started = velk::testing::boot_time_now();
    auto attempt = run_child(request);
    ASSERT_TRUE(attempt);
    run = std::move(*attempt);
    if ((final_attempt = set_up_in_time(c, dir, started, limit))) break;
    if (const auto grandchild = grandchild_of(dir / "pid")) ::kill(*grandchild, SIGKILL);
  }
  ASSERT_TRUE(final_attempt) << "the script never got through its set-up within the first half of the limit";
  EXPECT_EQ(run->timed_out, c.timed_out);
  if (c.signal) {
    EXPECT_EQ(run->status.signal, *c.signal);
  }
  if (c.exit_code) {
    EXPECT_EQ(run->status.code, *c.exit_code);
  }
  if (c.output) {
    EXPECT_EQ(run->stdout_bytes, *c.output);
  }
  if (c.output_size) {
    EXPECT_EQ(run->stdout_bytes.size(), *c.output_size);
  }
  if (c.writes_grandchild) {
    const pid_t grandchild = *grandchild_of(dir / "pid");
    const bool ended = process_ends(grandchild);
    EXPECT_TRUE(ended);
    if (!ended) ::kill(grandchild, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunChildTimeLimit,
    ::testing::Values(TimeLimitCase{.name = "KillsARunningChild",
                                    .script = "echo started; mark; exec sleep 1000",
                                    .time_limit = 200ms,
                                    .timed_out = true,
                                    .signal = SIGKILL,
                                    .output = "started\n",
                                    .marks = true},
                      TimeLimitCase{.name = "CatchesAChildThatClosedItsStreams",
                                    .script = "exec >/dev/null 2>&1; exec sleep 1000", .time_limit = 200ms,
                                    .timed_out = true},
                      // The background sleep keeps the output pipe open; the group kill takes it down too.
                      TimeLimitCase{.name = "EndsTheRunWhileABackgroundChildHoldsThePipe",
                                    .script = "sleep 1000 & wait", .time_limit = 200ms, .timed_out = true},
                      TimeLimitCase{.name = "KillsTheChildrenOfAWrapperStillWaiting",
                                    .script = "sleep 1000 & echo $! > \"$PID_FILE\"; wait", .time_limit = 1s,
                                    .timed_out = true, .writes_grandchild = true},
                      // The wrapper's end, marked in the first half, is seen before the limit.
                      TimeLimitCase{.name = "KillsTheChildrenOfAWrapperGoneWhileAGrandchildHoldsThePipe",
                                    .script = "sleep 1000 & echo $! > \"$PID_FILE\"; mark", .time_limit = 1s,
                                    .timed_out = false, .writes_grandchild = true, .marks = true},
                      TimeLimitCase{.name = "KillsAGrandchildWithItsStreamsClosed",
                                    .script = "sleep 1000 >/dev/null 2>&1 & echo $! > \"$PID_FILE\"; exec sleep 1000",
                                    .time_limit = 1s, .timed_out = true, .writes_grandchild = true},
                      // Writing from the first half on, it fills the cap long before the limit.
                      TimeLimitCase{.name = "ChildThatNeverStopsWritingIsCappedAndEndsAtTheLimit",
                                    .script = "mark; exec cat /dev/zero", .time_limit = 2s, .timed_out = true,
                                    .output_size = kChildOutputCap, .marks = true},
                      TimeLimitCase{.name = "ChildFinishingInTimeIsNotTimedOut", .script = "echo done; mark",
                                    .time_limit = 1s, .timed_out = false, .exit_code = 0, .output = "done\n",
                                    .marks = true}),
    [](const ::testing::TestParamInfo<TimeLimitCase>& info) { return info.param.name; });

// Where pidfd_open is refused, a child that closed its outputs and runs on is still ended at its
// limit, and one that ends is seen to end.
TEST(RunChild, WithoutPidfdsTheLimitStillHolds) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE("errno " + std::to_string(error));
    const int code = velk::testing::run_with_syscall_refused(SYS_pidfd_open, error, [] {
      ::alarm(120);  // a run that never ends fails the case rather than the test run
      ChildRequest request = shell("exec >/dev/null 2>&1; exec sleep 1000");
      request.time_limit = 200ms;
      const auto run = run_child(request);
      if (!run || !run->timed_out || run->status.signal != SIGKILL) return 1;
      request = shell("exec >/dev/null 2>&1; exit 4");
      request.time_limit = std::chrono::minutes(5);
      const auto ended = run_child(request);
      return ended && !ended->timed_out && ended->status.code == 4 ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
  }
}

TEST(RunChild, EachCapturedStreamIsCappedAndTheRestDrained) {
  // Both streams far past the cap; the child still runs to its end and exits normally.
  const auto run = run_child(shell("printf first; head -c 9000000 /dev/zero; printf err >&2; "
                                   "head -c 3000000 /dev/zero >&2; echo done >&2; exit 7"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 7);
  EXPECT_FALSE(run->timed_out);
  ASSERT_EQ(run->stdout_bytes.size(), kChildOutputCap);
  EXPECT_TRUE(run->stdout_bytes.starts_with("first"));
  EXPECT_TRUE(run->stdout_cut);
  ASSERT_EQ(run->stderr_bytes.size(), kChildOutputCap);
  EXPECT_TRUE(run->stderr_bytes.starts_with("err"));
  EXPECT_TRUE(run->stderr_cut);
}

TEST(RunChild, AStandardOutputCapOfItsOwnLeavesStandardErrorAtTheUsualOne) {
  struct Case {
    std::size_t stdout_cap;
    std::size_t out_bytes;
    bool cut;
  } cases[] = {
      {kChildOutputCap, kChildOutputCap, false},  // exactly at the cap is whole
      {3'000'000, 2'999'999, false},
      {3'000'000, 3'000'000, false},
      {3'000'000, 3'000'001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stdout_cap) + " " + std::to_string(c.out_bytes));
    ChildRequest request = shell("head -c " + std::to_string(c.out_bytes) + " /dev/zero; head -c 2000000 /dev/zero >&2");
    request.stdout_cap = c.stdout_cap;
    const auto run = run_child(request);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stdout_bytes.size(), std::min(c.out_bytes, c.stdout_cap));
    EXPECT_EQ(run->stdout_cut, c.cut);
    EXPECT_EQ(run->stderr_bytes.size(), kChildOutputCap);
    EXPECT_TRUE(run->stderr_cut);
  }
}

TEST(RunChild, FeedsStandardInputWhileReadingOutput) {
  ChildRequest request;
  request.program = "cat";
  request.stdin_mode = ChildStdin::Bytes;
  // Both ways far more than a pipe buffer holds, and the output just at the cap.
  request.stdin_bytes = std::string(kChildOutputCap - 3, 'x') + "end";
  const auto run = run_child(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdin_written, request.stdin_bytes.size());
  EXPECT_EQ(run->stdin_error, 0);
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
  EXPECT_EQ(run->stdin_error, EPIPE);
  EXPECT_LT(run->stdin_written, request.stdin_bytes.size());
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
