#include "testing/daemon_process.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Shell : DaemonProcess {
  explicit Shell(const std::string& script) : DaemonProcess("/bin/sh") { args({"-c", script}); }
};

TEST(DaemonProcessTest, CapturesExitCodeAndBothStreams) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::string out, err;
  } cases[] = {
      {.script = "echo hello", .code = 0, .out = "hello\n"},
      {.script = "echo 'Error: velk Cloud daemon sync requires both' >&2; exit 1", .code = 1,
       .err = "Error: velk Cloud daemon sync requires both\n"},
      {.script = "printf out; printf err >&2; exit 42", .code = 42, .out = "out", .err = "err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Shell(c.script).run(30s);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(DaemonProcessTest, EnvironmentHoldsOnlyWhatTheTestGivesPlusPath) {
  ::setenv("VELK_LEAK_CHECK", "from-test-process", 1);
  auto r = DaemonProcess("/usr/bin/env").env("VELK_STATE_DIR", "/tmp/x").path("/opt/fake-bin:/usr/bin:/bin").run(30s);
  ::unsetenv("VELK_LEAK_CHECK");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "PATH=/opt/fake-bin:/usr/bin:/bin\nVELK_STATE_DIR=/tmp/x\n");

  auto inherited = DaemonProcess("/usr/bin/env").run(30s);
  EXPECT_EQ(inherited.out, "PATH=" + std::string(std::getenv("PATH")) + "\n");
}

TEST(DaemonProcessTest, PassesArgumentsStandardInputAndDirectory) {
  TempDir dir;
  auto r = Shell("pwd; printf '%s|' \"$@\"; echo; cat").arg("--").cwd(dir.path()).stdin_text("from stdin").run(30s);
  // sh -c takes the first argument after the script as $0.
  DaemonProcess p("/bin/sh");
  auto args = p.args({"-c", "printf '%s|' \"$@\"", "sh", "--state-path", "with blank", ""}).run(30s);
  EXPECT_EQ(args.out, "--state-path|with blank||");
  EXPECT_EQ(r.out, dir.path().string() + "\n|\nfrom stdin");
}

TEST(DaemonProcessTest, KillsAChildThatOutlivesTheTimeout) {
  auto r = Shell("echo started; exec sleep 600").run(300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.describe(), "signal 9 (timed out)");
}

TEST(DaemonProcessTest, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
  // A MiB to standard error before any standard output: a reader of one pipe at a time hangs.
  auto r = Shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; echo end >&2").run(60s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.err.size(), 1048576u + 4);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "end\n");
}

TEST(DaemonProcessTest, WatchesOutputOfALongRunningProcessThenStopsIt) {
  Shell p("echo booting; sleep 0.05; echo 'INFO velk_daemon: tick 1' >&2; exec sleep 600");
  p.start();
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(p.wait_for_output("tick 1", 30s)) << p.stderr_so_far();
  EXPECT_EQ(p.stdout_so_far(), "booting\n");
  auto r = p.stop();
  EXPECT_FALSE(p.running());
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
  EXPECT_THAT(r.err, HasSubstr("tick 1"));
}

TEST(DaemonProcessTest, WaitForOutputGivesUpWhenTheProcessEnds) {
  Shell p("echo something else");
  p.start();
  EXPECT_FALSE(p.wait_for_output("never printed", 60s));
  EXPECT_EQ(p.wait(30s).exit_code, 0);
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(DaemonProcessTest, StopEndsProgramsTheChildStarted) {
  TempDir dir;
  auto pid_file = (dir / "pid").string();
  Shell p("sleep 600 & echo $! > " + pid_file + "; echo ready; wait");
  p.start();
  ASSERT_TRUE(p.wait_for_output("ready", 30s));
  pid_t grandchild = std::stoi(dir.read("pid"));
  p.stop(SIGKILL);
  for (int i = 0; i < 500 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(DaemonProcessTest, MissingProgramThrows) {
  DaemonProcess p("/nonexistent/velk-daemon");
  EXPECT_THROW(p.start(), std::runtime_error);
}

TEST(DaemonProcessTest, DefaultsToTheDaemonBinaryOfThisBuild) {
  EXPECT_EQ(DaemonProcess::daemon_binary().filename(), "velk-daemon");
}

}  // namespace
}  // namespace velk::testing
