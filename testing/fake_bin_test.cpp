#include "testing/fake_bin.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/self_test_support.h"

namespace velk::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(FakeBinTest, RecordsEachCallsArgumentsEnvironmentAndDirectory) {
  FakeBin bin;
  bin.program("ondrel");
  TempDir work;
  const std::string odd = "bad\xff-byte";
  DaemonProcess p(bin.program_path("ondrel"));
  auto r = p.args({"chat", "-z", "two words", "", odd}).env("ONDREL_HOME", "/x").cwd(work.path()).run(30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");

  auto calls = bin.calls("ondrel");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "ondrel");
  EXPECT_THAT(calls[0].args, ElementsAre("chat", "-z", "two words", "", odd));
  EXPECT_EQ(calls[0].env.at("ONDREL_HOME"), "/x");
  EXPECT_EQ(calls[0].cwd, work.path().string());
  EXPECT_EQ(calls[0].stdin_data, std::nullopt);
  EXPECT_EQ(calls[0].pid, p.pid()) << "the wrapper must exec, so signals reach the fake";
}

TEST(FakeBinTest, AnswersFromTheNewestMatchingRule) {
  FakeBin bin;
  auto& ondrel = bin.program("ondrel");
  ondrel.otherwise().stderr("unknown command\n").exit(2);
  ondrel.on({"config", "path"}).stdout("/old/config.yaml\n");
  ondrel.on({"config", "path"}).stdout("/root/.ondrel/config.yaml\n").exit(0);
  ondrel.on({"sessions", "rename", "*", "*"}).stdout("renamed\n");
  ondrel.on_prefix({"chat"}).stdout("chat reply").stderr("warning\n").exit(7);
  ondrel.on_line("config env-path").stdout("/root/.ondrel/.env\n");

  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {.args = {"config", "path"}, .out = "/root/.ondrel/config.yaml\n", .code = 0},
      {.args = {"config", "env-path"}, .out = "/root/.ondrel/.env\n", .code = 0},
      {.args = {"sessions", "rename", "s1", "New name"}, .out = "renamed\n", .code = 0},
      {.args = {"sessions", "rename", "s1"}, .err = "unknown command\n", .code = 2},
      {.args = {"chat", "-z", "hello"}, .out = "chat reply", .err = "warning\n", .code = 7},
      {.args = {"config", "path", "extra"}, .err = "unknown command\n", .code = 2},
      {.args = {}, .err = "unknown command\n", .code = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_fake(bin, "ondrel", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.code);
  }
  EXPECT_EQ(bin.calls("ondrel").size(), std::size(cases));
}

TEST(FakeBinTest, CountedRulesStepAsideForOlderOnes) {
  FakeBin bin;
  auto& gate = bin.program("probe");
  gate.on({"state"}).stdout("active\n");
  gate.on({"state"}).stdout("activating\n").exit(3).times(2);
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(run_fake(bin, "probe", {"state"}).out);
  EXPECT_THAT(answers, ElementsAre("activating\n", "activating\n", "active\n", "active\n"));
}

TEST(FakeBinTest, UnscriptedProgramExitsQuietly) {
  FakeBin bin;
  bin.program("gpioinfo");
  auto r = run_fake(bin, "gpioinfo", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_THAT(bin.call_lines("gpioinfo"), ElementsAre("--help"));
}

TEST(FakeBinTest, ObeysControlChangedWhileTheCallerRuns) {
  FakeBin bin;
  bin.program("ondrel").on({"status"}).stdout("starting");
  // Polls the fake until it says "ready", as a daemon waiting on a service would.
  DaemonProcess caller("/bin/sh");
  caller.args({"-c", "i=0; while [ \"$(ondrel status)\" != ready ]; do i=$((i+1)); [ $i -gt 5000 ] && exit 9; done; echo done"})
      .path(bin.path_with_bin_first())
      .start();
  ASSERT_TRUE(bin.wait_for_calls("ondrel", 2, 30s));
  bin.program("ondrel").on({"status"}).stdout("ready");
  auto r = caller.wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.describe() << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST(FakeBinTest, HoldsACallUntilTheTestReleasesIt) {
  FakeBin bin;
  TempDir gate;
  bin.program("script").otherwise().wait_for_file(gate / "open").stdout("released\n");
  DaemonProcess p(bin.program_path("script"));
  p.args({"-qec", "bash", "/dev/null"}).start();
  ASSERT_TRUE(bin.wait_for_calls("script", 1, 30s));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.stdout_so_far(), "");
  gate.write("open", "");
  auto r = p.wait(30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "released\n");
}

TEST(FakeBinTest, DelayedAnswerIsRecordedBeforeItComes) {
  FakeBin bin;
  bin.program("ondrel").otherwise().delay(600s).stdout("too late");
  DaemonProcess p(bin.program_path("ondrel"));
  p.args({"chat"}).start();
  // Waits for the record rather than a fixed time, so a loaded machine cannot fail it.
  ASSERT_TRUE(bin.wait_for_calls("ondrel", 1, 30s));
  EXPECT_THAT(bin.call_lines("ondrel"), ElementsAre("chat"));
  EXPECT_TRUE(p.running());
  auto r = p.stop(SIGKILL);
  EXPECT_EQ(r.out, "");
}

TEST(FakeBinTest, KillsItselfAfterPrinting) {
  FakeBin bin;
  bin.program("ondrel").otherwise().stdout("partial").kill_self(SIGKILL);
  auto r = run_fake(bin, "ondrel", {"chat"});
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "partial");
}

TEST(FakeBinTest, ShellRuleSeesTheArgumentsAndGivesTheStatus) {
  FakeBin bin;
  TempDir dir;
  bin.program("ondrel").on_prefix({"sessions"}).shell("echo \"$1:$2\" > " + (dir / "seen").string() + "; exit 4");
  auto r = run_fake(bin, "ondrel", {"sessions", "list"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(dir.read("seen"), "sessions:list\n");
}

TEST(FakeBinTest, RecordsStandardInputAndPassesBinaryOutput) {
  FakeBin bin;
  const std::string bytes = std::string("\xff\xfe\x00ok", 5);
  bin.program("ondrel").record_stdin().otherwise().stderr(bytes).exit(1);
  auto r = run_fake(bin, "ondrel", {"chat"}, "prompt\xc3\xa9\xff");
  EXPECT_EQ(r.err, bytes);
  auto calls = bin.calls("ondrel");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_data, "prompt\xc3\xa9\xff");
}

TEST(FakeBinTest, AllCallsKeepTheOrderAcrossPrograms) {
  FakeBin bin;
  bin.program("a");
  bin.program("b");
  run_fake(bin, "a", {"1"});
  run_fake(bin, "b", {"2"});
  run_fake(bin, "a", {"3"});
  std::vector<std::string> seen;
  for (const auto& c : bin.all_calls()) seen.push_back(c.program + " " + c.line());
  EXPECT_THAT(seen, ElementsAre("a 1", "b 2", "a 3"));
  EXPECT_THAT(bin.call_lines("a"), ElementsAre("1", "3"));
}

TEST(FakeBinTest, ClearRulesFallsBackToTheDefault) {
  FakeBin bin;
  auto& p = bin.program("ondrel");
  p.otherwise().exit(5);
  EXPECT_EQ(run_fake(bin, "ondrel", {}).exit_code, 5);
  p.clear_rules();
  EXPECT_EQ(run_fake(bin, "ondrel", {}).exit_code, 0);
}

TEST(FakeBinTest, OndrelKeepsASessionStore) {
  FakeBin bin;
  auto ondrel = bin.ondrel();
  ondrel.add_session("20240101_000000_aaaaaa", "older");
  auto created = run_fake(bin, "ondrel", {"-z", "Session init"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const auto sessions = ondrel.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const std::string id = sessions[0].id;
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9]{8}_[0-9]{6}_[0-9a-f]{6}"));
  EXPECT_EQ(sessions[1], (fake_bin::OndrelSession{"20240101_000000_aaaaaa", "older"}));

  auto renamed = run_fake(bin, "ondrel", {"sessions", "rename", id, "cloud-7"});
  EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(ondrel.sessions()[0].title, "cloud-7");
  auto unknown = run_fake(bin, "ondrel", {"sessions", "rename", "20990101_000000_ffffff", "x"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, ::testing::HasSubstr("20990101_000000_ffffff"));

  for (const auto& args : {std::vector<std::string>{"sessions", "list"},
                           {"sessions", "list", "--source", "cli", "--limit", "20"}}) {
    auto listed = run_fake(bin, "ondrel", args);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const auto newest = listed.out.find(id + "  cloud-7");
    const auto older = listed.out.find("20240101_000000_aaaaaa  older");
    ASSERT_NE(newest, std::string::npos) << listed.out;
    ASSERT_NE(older, std::string::npos) << listed.out;
    EXPECT_LT(newest, older) << "newest first";
  }
  auto one = run_fake(bin, "ondrel", {"sessions", "list", "--limit", "1"});
  EXPECT_EQ(one.out.find("older"), std::string::npos);
}

TEST(FakeBinTest, OndrelRulesAnswerBeforeTheStore) {
  FakeBin bin;
  auto ondrel = bin.ondrel();
  ondrel.program().on({"sessions", "list"}).stderr("store unavailable\n").exit(3);
  ondrel.program().on({"config", "path"}).stdout("/x/config.yaml\n");
  EXPECT_EQ(run_fake(bin, "ondrel", {"sessions", "list"}).exit_code, 3);
  EXPECT_EQ(run_fake(bin, "ondrel", {"config", "path"}).out, "/x/config.yaml\n");
  EXPECT_EQ(run_fake(bin, "ondrel", {"chat", "-q", "hi"}).out, "");
  EXPECT_THAT(bin.call_lines("ondrel"), ElementsAre("sessions list", "config path", "chat -q hi"));
}

}  // namespace
}  // namespace velk::testing
