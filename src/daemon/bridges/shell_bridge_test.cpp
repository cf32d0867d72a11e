// The shell bridge in process against the fake cloud, with shells run by a fake `script` (or
// directly, or by the real `script` for the terminal test): each test queues commands on the
// claim route, runs passes and reads what the fake cloud received. Here: the commands, a session's
// start and its terminal, and the records they come in.
#include "daemon/bridges/shell_bridge.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/bridges/shell_bridge_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velk::daemon::bridges {
namespace {

using namespace test_support;

TEST_F(ShellBridgeTest, StartInputAndClose) {
  run(command("s1", "start", {{"shell", shells_.echo_first_line()}, {"columns", 100}, {"rows", 30}}));
  EXPECT_EQ(states_of("s1"), std::vector<Json>{state("active", "Browser shell session connected.")});
  ASSERT_TRUE(bin_.wait_for_calls("script", 1, 10s));
  EXPECT_EQ(bin_.call_lines("script"), std::vector<std::string>{"-q -f -c " + shells_.echo_first_line() + " /dev/null"});

  run(command("s1", "input", {{"data", "echo hi\n"}}));
  ASSERT_TRUE(pass_until([&] { return output_has("s1", "echo hi\n"); })) << output_of("s1");
  EXPECT_EQ(output_of("s1"), "first:stty cols 100 rows 30\necho hi\n");  // the size line came first
  for (const auto& chunk : posted(kShellChunkRoute)) EXPECT_EQ(chunk.body["stream"], "stdout");
  EXPECT_EQ(cloud_.requests_on(kShellChunkRoute).back().body.find(R"({"content":")"), 0u);

  run(command("s1", "close"));
  EXPECT_EQ(states_of("s1").back(), state("closed", "Browser shell session closed by velk Cloud."));
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(logs_.contains("INFO velk_daemon: claimed velk Cloud browser shell command device_id=device-1 "
                             "session_id=s1 command_id=c-close kind=close"));
}

TEST_F(ShellBridgeTest, AStartWhoseSizeLineFailsLeavesNoChild) {
  {
    ScopedSizeLineWriteFailure broken(EPIPE);
    run(command("f", "start", {{"shell", shells_.background_sleep(true)}}));
  }
  EXPECT_EQ(states_of("f"), std::vector<Json>{state("failed", "I/O error: Broken pipe (os error 32)")});
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: browser shell command failed locally error=Io("));
  // No child of this process is left, running or zombie.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ShellBridgeTest, CommandsOutsideALiveSession) {
  struct Case {
    Json command;
    Json report;
    bool report_refused = false;  // the cloud refuses the report: one warning, nothing else
  };
  const std::vector<Case> cases = {
      {command("x", "Start"), state("failed", "Unsupported browser shell command 'Start'.")},
      {command("x", "input", {{"data", "ls\n"}}), state("failed", "Browser shell session is not active on the device.")},
      {command("x", "resize", {{"columns", 80}}), state("failed", "Browser shell session is not active on the device.")},
      {command("x", "close"), state("closed", "Browser shell session closed by velk Cloud.")},
      {command("x", "close"), state("closed", "Browser shell session closed by velk Cloud."), true},
  };
  for (const auto& c : cases) {
    cloud_.clear_requests();
    if (c.report_refused) cloud_.script(std::string(kShellStateRoute), FakeCloudResponse::json(503, "{}"));
    run(c.command);
    EXPECT_EQ(states_of("x"), std::vector<Json>{c.report}) << c.command.dump();
  }
  EXPECT_EQ(logs_.count("WARN velk_daemon: failed to publish browser shell command state error="), 1u) << logs_.text();
  EXPECT_TRUE(logs_.contains("HTTP 503: {}\") device_id=device-1 session_id=x command_id=c-close")) << logs_.text();
  EXPECT_TRUE(bin_.calls("script").empty());
  EXPECT_TRUE(table_->sessions.empty());
  EXPECT_TRUE(logs_.contains("WARN velk_daemon: received unsupported velk Cloud browser shell command "
                             "device_id=device-1 session_id=x command_id=c-Start command_kind=Start"));
}

TEST_F(ShellBridgeTest, EmptyInputWritesAndPostsNothing) {
  run(command("i", "start", {{"shell", "/bin/cat"}}));
  for (const Json& data : {Json::object(), Json{{"data", nullptr}}, Json{{"data", ""}}}) {
    run(command("i", "input", data));
  }
  run(command("i", "input", {{"data", "x"}}));  // no line end added
  ASSERT_TRUE(pass_until([&] { return output_has("i", "x"); }));
  EXPECT_EQ(output_of("i"), "stty cols 120 rows 40\nx");
  EXPECT_EQ(states_of("i").size(), 1u);
}

TEST_F(ShellBridgeTest, ASecondStartReplacesTheLiveShellUnreported) {
  const pid_t first = start_and_read_pid("r", shells_.print_own_pid(), "shell");
  ASSERT_GT(first, 0);
  run(command("r", "start", {{"shell", "/bin/cat"}, {"columns", 10}, {"rows", 500}}));
  EXPECT_TRUE(testing::process_gone(first));
  EXPECT_EQ(states_of("r"), (std::vector<Json>{state("active", "Browser shell session connected."),
                                               state("active", "Browser shell session connected.")}));
  ASSERT_TRUE(pass_until([&] { return output_has("r", "stty cols 20 rows 240\n"); }));
  EXPECT_EQ(table_->sessions.size(), 1u);
}

TEST_F(ShellBridgeTest, TheRealScriptGivesAResizableTerminal) {
  env_.set("PATH", "/usr/bin:/bin");
  run(command("t", "start", {{"shell", "/bin/sh"}}));
  ASSERT_EQ(states_of("t"), std::vector<Json>{state("active", "Browser shell session connected.")});
  run(command("t", "input", {{"data", "tty\n"}}));
  ASSERT_TRUE(pass_until([&] { return output_has("t", "/dev/pts/"); })) << output_of("t");
  run(command("t", "resize", {{"columns", 100}, {"rows", 30}}));
  run(command("t", "input", {{"data", "stty size\n"}}));
  ASSERT_TRUE(pass_until([&] { return output_has("t", "30 100"); })) << output_of("t");
  run(command("t", "close"));
  EXPECT_TRUE(table_->sessions.empty());
}

TEST(BrowserShellSizes, ClampGivenValuesAndDefaultTheRest) {
  struct Case {
    std::optional<std::int32_t> columns, rows;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "stty cols 120 rows 40\n"}, {10, 500, "stty cols 20 rows 240\n"},
      {-5, std::nullopt, "stty cols 20 rows 40\n"},            {100, 30, "stty cols 100 rows 30\n"},
      {INT32_MIN, INT32_MAX, "stty cols 20 rows 240\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_shell_size_line(c.columns, c.rows), c.line);
  EXPECT_EQ(normalize_browser_shell_path("  "), "/bin/bash");
  EXPECT_EQ(normalize_browser_shell_path(""), "/bin/bash");
  EXPECT_EQ(normalize_browser_shell_path(" /bin/zsh "), "/bin/zsh");
}

TEST(ShellCommandRecord, ReadsStrictlyWithThirtyTwoBitSizes) {
  const std::string base = R"("sessionId":"s","commandId":"c","kind":"resize","shell":"")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"{" + base + R"(,"columns":2147483647,"rows":-2147483648,"data":null,"extra":1})", ""},
      {"{" + base + R"(,"columns":2147483648})", "invalid value"},
      {"{" + base + R"(,"rows":1.5})", "invalid type"},
      {"{" + base + R"(,"kind":"input"})", "duplicate field `kind`"},
      {R"({"sessionId":"s","commandId":"c","kind":"input"})", "missing field `shell`"},
  };
  for (const auto& c : cases) {
    auto read = common::json::parse_record<ClaimShellSessionCommandResponse>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->columns, INT32_MAX);
      EXPECT_EQ(read->rows, INT32_MIN);
      EXPECT_EQ(read->data, std::nullopt);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_THAT(read.error().text, HasSubstr(c.error)) << c.text;
    }
  }
  EXPECT_EQ(common::json::to_compact(UpdateShellSessionStateRequest{"closed", std::nullopt}), R"({"state":"closed"})");
  EXPECT_EQ(common::json::to_compact(AppendShellSessionOutputRequest{"a\"b", "stderr"}),
            R"({"content":"a\"b","stream":"stderr"})");
}

TEST(BrowserShellStart, NeitherFormStartingGivesBothErrors) {
  testing::TempDir empty("velk-shell-none");
  testing::ScopedEnv env;
  env.set("PATH", empty.path().string());
  auto child = spawn_browser_shell_process("/no/such/shell");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(),
            "failed to start browser shell via script (No such file or directory (os error 2)) or direct shell "
            "(No such file or directory (os error 2))");
}

}  // namespace
}  // namespace velk::daemon::bridges
