#include "daemon/gateway/ondrel_chat_turn.h"

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/gateway/gateway_test_support.h"
#include "daemon/providers/ondrel_workdir.h"
#include "testing/growing_limits.h"

namespace velk::daemon::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::process_ended;

class OndrelChatTurnTest : public test_support::GatewayCliTest {
 protected:
  foundation::Result<OndrelChatTurnResult> turn(std::string_view session = "",
                                                std::chrono::steady_clock::duration timeout = 30s) {
    return run_ondrel_chat_turn(cli(), "hello", session, std::nullopt, std::nullopt, timeout);
  }
  static std::string outcome(const foundation::Result<OndrelChatTurnResult>& result) {
    if (!result) return "error: " + result.error().to_string();
    return "output: [" + result->output + "] session: " + result->session_id.value_or("<none>");
  }
};

TEST_F(OndrelChatTurnTest, PassesEachArgumentWholeInTheAgentFolder) {
  ondrel_.program().on_prefix({"chat"}).stdout("ok\n");
  const std::string prompt = "two words; $(touch injected) \"quoted\"";
  ASSERT_TRUE(run_ondrel_chat_turn(cli(), prompt, "  s  ", "  p ", "\tm ", 30s));
  ASSERT_TRUE(run_ondrel_chat_turn(cli(), prompt, " ", "   ", "", 30s));
  ASSERT_TRUE(run_ondrel_chat_turn(cli(), prompt, "", std::nullopt, std::nullopt, 30s));
  const auto calls = bin_.calls("ondrel");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].args, ElementsAre("chat", "-q", prompt, "--provider", "p", "-m", "m", "--resume", "  s  "));
  EXPECT_THAT(calls[1].args, ElementsAre("chat", "-q", prompt));
  EXPECT_THAT(calls[2].args, ElementsAre("chat", "-q", prompt));
  for (const auto& call : calls) EXPECT_EQ(call.cwd, workdir_.path().string());
  EXPECT_FALSE(workdir_.exists("injected"));
  EXPECT_TRUE(logs_.contains("Invoking Ondrel CLI chat turn session_id=  s   session_flag=--resume"));
  EXPECT_TRUE(logs_.contains("Invoking Ondrel CLI chat turn session_id=  session_flag=none"));
  EXPECT_TRUE(logs_.contains(
      "Ondrel CLI chat turn completed session_id=  s   session_flag=--resume active_session_id="));
}

TEST_F(OndrelChatTurnTest, RunsInTheDaemonsFolderWhenNoAgentFolderResolves) {
  env_.unset("VELK_ONDREL_CHAT_WORKDIR");
  if (providers::resolve_ondrel_chat_workdir()) GTEST_SKIP() << "this machine has the agent's own folder";
  ondrel_.program().on_prefix({"chat"}).stdout("ok\n");
  ASSERT_TRUE(turn());
  ASSERT_EQ(bin_.calls("ondrel").size(), 1u);
  EXPECT_EQ(bin_.calls("ondrel")[0].cwd, std::filesystem::current_path().string());
}

TEST_F(OndrelChatTurnTest, MissingProgramFailsWithItsPathBeforeAnythingStarts) {
  for (const std::string& path : {(root_ / "no/ondrel").string(), std::string()}) {
    auto result = run_ondrel_chat_turn(path, "hello", "s", std::nullopt, std::nullopt, 30s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Ondrel CLI executable not found at '" + path + "'.");
  }
  EXPECT_FALSE(logs_.contains("Invoking Ondrel CLI chat turn"));
}

TEST_F(OndrelChatTurnTest, ReadsTheAnswerAndTheExit) {
  struct Case {
    std::string name;
    std::string out, err;
    int exit = 0;
    int signal = 0;
    std::string session;
    std::string expected;
  };
  const std::string id = "20250101_120000_abcdef";
  const std::vector<Case> cases = {
      {.name = "only banners, boxes and status lines",
       .out = "\u256D\u2500\u2500 Ondrel Agent v1.4 \u2500\u2500\u256E\n\u2502 Available Tools: web \u2502\n"
              "\u2502 Available Skills: none \u2502\n\u2570\u2500\u2500\u256F\nWelcome to Ondrel Agent!\n"
              "  Initializing agent...\nQuery: hello\n\u2726 thinking\nsession_id: x\nRuntime CWD: /srv\n"
              "Session: " +
              id + "\nDuration: 2s\nMessages: 4\nResume this session with: ondrel --resume " + id +
              "\nrun `ondrel --resume x` later\nGoodbye! \n",
       .expected = "output: [] session: " + id},
      {.name = "lines trimmed, blanks and plain rules dropped",
       .out = "word\n\n   word   \n\u2500\u2500\u2500\u2500\n\u2500\u2500 x\n\u2500 \u2500\n",
       .expected = "output: [word\nword\n\u2500\u2500 x\n\u2500 \u2500] session: <none>"},
      {.name = "an empty Session: line is skipped", .out = "Session:\nanswer\n   Session:   s-2  \nSession: s-3\n",
       .session = "s", .expected = "output: [answer] session: s-2"},
      {.name = "carriage returns", .out = "hello\r\nSession: s-4\r\n", .expected = "output: [hello] session: s-4"},
      {.name = "invalid UTF-8 is replaced", .out = "caf\xff\n", .expected = "output: [caf\uFFFD] session: <none>"},
      {.name = "unknown option with a session", .err = "  error: Unknown Option '--resume'\n", .exit = 2,
       .session = "s",
       .expected = "error: Ondrel CLI rejected session flag candidate: error: Unknown Option '--resume'"},
      {.name = "unexpected argument with a session", .err = "error: unexpected argument 'x'", .exit = 2, .session = "s",
       .expected = "error: Ondrel CLI rejected session flag candidate: error: unexpected argument 'x'"},
      {.name = "unknown option without a session", .err = "error: unknown option '--x'\n", .exit = 2, .session = "   ",
       .expected = "error: Ondrel CLI exited with 2: error: unknown option '--x'"},
      {.name = "other failure with a session", .out = "fine\n", .err = "boom\n", .exit = 3, .session = "s",
       .expected = "error: Ondrel CLI exited with 3: boom"},
      {.name = "failure without standard error", .exit = 1, .expected = "error: Ondrel CLI exited with 1: "},
      {.name = "killed by a signal", .out = "partial\n", .err = "dying\n", .signal = SIGKILL,
       .expected = "error: Ondrel CLI exited with -1: dying"},
      {.name = "no-session with a session", .out = "no-session\n", .session = "s",
       .expected = "error: Ondrel CLI did not honor the provided session flag"},
      {.name = "no-session without a session", .out = "no-session\n",
       .expected = "output: [no-session] session: <none>"},
      {.name = "whitespace only", .out = " \n\t\n  \n", .session = "s",
       .expected = "error: Ondrel chat turn produced no output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ondrel_.program().clear_rules();
    auto rule = ondrel_.program().on_prefix({"chat"});
    rule.stdout(c.out).stderr(c.err).exit(c.exit);
    if (c.signal) rule.kill_self(c.signal);
    EXPECT_EQ(outcome(turn(c.session)), c.expected);
  }
}

TEST_F(OndrelChatTurnTest, AnswerAfterAFullStandardErrorStillArrives) {
  ondrel_.program().on_prefix({"chat"}).shell("head -c 1048576 /dev/zero | tr '\\0' w >&2; echo 'the answer'");
  EXPECT_EQ(outcome(turn("", 60s)), "output: [the answer] session: <none>");
}

// An answer past the usual 1 MiB of a child arrives whole, with the session line at its end; one
// past 64 MiB fails rather than arrive cut.
TEST_F(OndrelChatTurnTest, LongAnswersArriveWholeUpTo64MiB) {
  const std::string id = "20250101_120000_abcdef";
  ondrel_.program().on_prefix({"chat"}).shell("head -c 1600000 /dev/zero | tr '\\0' a; printf '\\nSession: " + id +
                                              "\\n'");
  auto long_answer = turn("", 60s);
  ASSERT_TRUE(long_answer) << long_answer.error().to_string();
  EXPECT_EQ(long_answer->output.size(), 1600000u);
  EXPECT_EQ(long_answer->output.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(long_answer->session_id, id);

  ondrel_.program().clear_rules();
  ondrel_.program().on_prefix({"chat"}).shell("head -c 67108864 /dev/zero | tr '\\0' b; printf '\\nSession: " + id +
                                              "\\n'");
  auto too_long = turn("", 120s);
  ASSERT_FALSE(too_long) << "an answer of " << too_long->output.size() << " bytes";
  EXPECT_EQ(too_long.error().to_string(), "Ondrel chat turn answer exceeded 64 MiB.");
}

TEST_F(OndrelChatTurnTest, ChildHoldingAPipeIsKilledAtTheLimit) {
  struct Case {
    std::string name;
    bool close_stdout;
  } cases[] = {{"silent", false}, {"standard output closed, standard error open", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = root_ / (c.name.substr(0, 6) + ".pid");
    ondrel_.program().clear_rules();
    auto rule = ondrel_.program().on_prefix({"chat"});
    rule.stdout("partial\n").shell("echo $$ > '" + pid_file.string() + "'; echo working >&2; exec sleep 60");
    if (c.close_stdout) rule.close_stdout();
    // The CLI writes its pid under the limit too: an attempt in which a busy host kept it from that
    // proves nothing, and is made again under a longer limit.
    bool proved = false;
    for (const auto limit : velk::testing::growing_limits(1s)) {
      fs::remove(pid_file);
      const auto calls_before = bin_.calls("ondrel").size();
      EXPECT_EQ(outcome(turn("s", limit)), "error: Ondrel chat turn timed out.");
      std::error_code ec;
      if (!fs::exists(pid_file, ec) || !velk::testing::read_file(pid_file).ends_with('\n')) continue;

      const auto calls = bin_.calls("ondrel");
      ASSERT_EQ(calls.size(), calls_before + 1);
      EXPECT_TRUE(process_ended(calls.back().pid)) << "the CLI itself";
      const int grandchild = std::stoi(velk::testing::read_file(pid_file));
      EXPECT_TRUE(process_ended(grandchild)) << "its child that kept the pipes";
      proved = true;
      break;
    }
    EXPECT_TRUE(proved) << "the CLI never wrote its pid within the limit";
  }
}

}  // namespace
}  // namespace velk::daemon::gateway
