#include "daemon/jobs/kanban_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/gateway/gateway_test_support.h"

namespace velk::daemon::jobs {
namespace {

using reports::CloudJobCompletion;
using reports::CloudRemoteJob;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velk::testing::OndrelChatReply;

const common::json::Value kRequiredOnly = {{"executionId", "e-1"}, {"taskId", "t-1"},     {"projectId", "p-1"},
                                           {"projectName", " Apollo "}, {"columnName", " Doing "}, {"title", " Ship it "}};

const std::string kTail =
    "\n\nProduce the deliverable described by this task. Be concrete. If the task is ambiguous, ask clarifying "
    "questions in your output - the operator will review and either apply your output or reject it.";

class KanbanTaskTest : public gateway::test_support::GatewayCliTest {
 protected:
  KanbanTaskTest() { clock_.set_unix_seconds(1700000000); }

  CloudRemoteJob job(common::json::Value payload) const {
    CloudRemoteJob j;
    j.id = "job-1";
    j.action_kind = "execute-kanban-task";
    j.payload = std::move(payload);
    return j;
  }
  foundation::Result<CloudJobCompletion> run(const common::json::Value& payload) {
    return execute_kanban_task(setup_, job(payload), "edge-1", cli());
  }
  fs::path session_file() const { return root_ / "data/runtime/kanban-execution-session.json"; }
  std::string stored() const { return velk::testing::read_file(session_file()); }
  std::string state_text(std::string_view id, std::uint64_t at = 1700000000) const {
    return "{\n  \"version\": 1,\n  \"sessionId\": \"" + std::string(id) + "\",\n  \"updatedAtUnix\": " +
           std::to_string(at) + "\n}";
  }

  fs::path setup_ = root_ / "data/setup";
  foundation::ManualClock clock_;
  foundation::ScopedClock installed_{clock_};
};

TEST_F(KanbanTaskTest, FirstTaskCreatesTheSharedSessionThenResumesIt) {
  ondrel_.queue_chat_replies({{"Session: s-1\n"}, {"Here is the plan\n"}});
  auto done = run(kRequiredOnly);
  ASSERT_TRUE(done) << done.error().to_string();
  const auto calls = bin_.calls("ondrel");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].args, ElementsAre("chat", "-q", "Session init"));
  EXPECT_THAT(calls[1].args,
              ElementsAre("chat", "-q",
                          "You are working on a kanban task from the Apollo project.\nTask: Ship it\n"
                          "Description: No description provided.\nParent chain: none\nAssignees: none\n"
                          "Due: no due date\nColumn: Doing" + kTail,
                          "--resume", "s-1"));
  EXPECT_EQ(*done, (CloudJobCompletion{.state = "succeeded",
                                       .summary = "Kanban task ' Ship it ' executed on edge-1; Ondrel session s-1 "
                                                  "completed. Output: Here is the plan",
                                       .progress_percent = 100,
                                       .agent_session_id = "s-1"}));
  EXPECT_EQ(stored(), state_text("s-1"));
  EXPECT_EQ(velk::testing::file_mode(session_file()), 0640u);
}

TEST_F(KanbanTaskTest, FullPayloadFillsEveryLine) {
  auto payload = kRequiredOnly;
  payload["description"] = "  Draft the launch note  ";
  payload["parentChain"] = {"A", "B"};
  payload["assigneeUsernames"] = {"x", " y"};
  payload["dueAtUtc"] = " 2026-01-01T00:00:00Z ";
  payload["extra"] = true;
  ondrel_.queue_chat_replies({{"Session: s-1\n"}, {"ok\n"}});
  ASSERT_TRUE(run(payload));
  EXPECT_EQ(bin_.calls("ondrel")[1].args[2],
            "You are working on a kanban task from the Apollo project.\nTask: Ship it\n"
            "Description: Draft the launch note\nParent chain: A > B\nAssignees: x,  y\n"
            "Due: 2026-01-01T00:00:00Z\nColumn: Doing" + kTail);
}

TEST_F(KanbanTaskTest, SessionIsKeptAcrossTasksAndReplacedWhenTheTurnReportsAnother) {
  // A failing task turn keeps the session it created.
  ondrel_.queue_chat_replies({{"Session: s-1\n"}, {"", 1, "model down\n"}});
  auto failed = run(kRequiredOnly);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Ondrel CLI exited with 1: model down");
  EXPECT_EQ(stored(), state_text("s-1"));
  EXPECT_EQ(velk::testing::file_mode(session_file()), 0640u);

  // Reused without a rewrite, then replaced by a reported s-2.
  clock_.set_unix_seconds(1700000100);
  ondrel_.queue_chat_replies({{"done\n"}, {"done\nSession: s-2\n"}});
  ASSERT_TRUE(run(kRequiredOnly));
  EXPECT_EQ(stored(), state_text("s-1"));
  auto moved = run(kRequiredOnly);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->agent_session_id, "s-2");
  EXPECT_EQ(stored(), state_text("s-2", 1700000100));
  const auto lines = cli_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with("--resume s-1"));
  EXPECT_TRUE(lines[3].ends_with("--resume s-1"));
}

TEST_F(KanbanTaskTest, AnInvalidStoredSessionIsLoggedAndReplaced) {
  for (const std::string& bad : {state_text("   "), std::string("{\"version\":1,\"sessionId\":\"s-9\"}"),
                                 std::string("not json")}) {
    velk::testing::write_file(session_file(), bad);
    ondrel_.queue_chat_replies({{"Session: s-new\n"}, {"ok\n"}});
    logs_.clear();
    auto done = run(kRequiredOnly);
    ASSERT_TRUE(done) << bad;
    EXPECT_EQ(done->agent_session_id, "s-new");
    EXPECT_TRUE(logs_.contains("Kanban execution session state was invalid; creating a new Ondrel session path=" +
                               session_file().string()))
        << bad;
  }
  // Stored blanks around an id are kept as they are.
  velk::testing::write_file(session_file(), state_text(" s-3 "));
  ondrel_.queue_chat_replies({{"ok\n"}});
  ASSERT_TRUE(run(kRequiredOnly));
  EXPECT_TRUE(cli_lines().back().ends_with("--resume  s-3 "));
}

// A later build's file is kept as it is: the session made for want of an id this build reads is held
// in memory, and the next task resumes it.
TEST_F(KanbanTaskTest, ALaterVersionIsKeptAsItIsAndTheNewSessionHeld) {
  foundation::forget_state_writes();
  const std::string later = R"({"version": 2, "session": {"id": "s-9"}})";
  velk::testing::write_file(session_file(), later);
  ondrel_.queue_chat_replies({{"Session: s-new\n"}, {"ok\n"}, {"ok again\n"}});
  logs_.clear();
  ASSERT_TRUE(run(kRequiredOnly));
  auto again = run(kRequiredOnly);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->agent_session_id, "s-new");
  EXPECT_TRUE(cli_lines().back().ends_with("--resume s-new"));
  EXPECT_EQ(stored(), later);
  EXPECT_EQ(logs_.count("kanban-execution-session.json is of version 2, which this build does not know; kept as it is"),
            1u)
      << logs_.text();
  foundation::forget_state_writes();
}

TEST_F(KanbanTaskTest, OutputIsCutAndRedactedAsAWhole) {
  velk::testing::write_file(session_file(), state_text("s-1"));
  ondrel_.queue_chat_replies({{std::string(5000, 'a') + "\n"}, {"the password is hunter2\n"}});
  auto cut = run(kRequiredOnly);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->summary.ends_with("Output: " + std::string(4000, 'a') + "...")) << cut->summary.size();
  auto redacted = run(kRequiredOnly);
  ASSERT_TRUE(redacted);
  EXPECT_TRUE(redacted->summary.ends_with("Output: <redacted>")) << redacted->summary;
}

TEST_F(KanbanTaskTest, PayloadErrors) {
  auto missing_job = job(kRequiredOnly);
  missing_job.payload.reset();
  auto missing = execute_kanban_task(setup_, missing_job, "edge-1", cli());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "execute-kanban-task job payload was missing");

  auto null_chain = kRequiredOnly;
  null_chain["parentChain"] = nullptr;
  auto no_title = kRequiredOnly;
  no_title.erase("title");
  no_title.erase("columnName");
  auto null_description = kRequiredOnly;
  null_description["description"] = nullptr;
  const auto invalid = [&](const common::json::Value& payload) {
    auto r = run(payload);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_TRUE(invalid(null_chain).starts_with("execute-kanban-task job payload was invalid: ")) << invalid(null_chain);
  EXPECT_EQ(invalid(no_title), "execute-kanban-task job payload was invalid: missing field `columnName`");
  EXPECT_EQ(invalid("text"), "execute-kanban-task job payload was invalid: invalid type: string \"text\", expected "
                             "struct ExecuteKanbanTaskPayload");
  EXPECT_TRUE(bin_.calls("ondrel").empty());
  // Arrays: the six required values suffice; eleven values are too many.
  common::json::Value six = {"e", "t", "p", "P", "C", "T"};
  auto eleven = six;
  for (int i = 0; i < 5; ++i) eleven.push_back(nullptr);
  EXPECT_TRUE(common::json::from_value<ExecuteKanbanTaskPayload>(six));
  EXPECT_FALSE(common::json::from_value<ExecuteKanbanTaskPayload>(eleven));
  EXPECT_TRUE(common::json::from_value<ExecuteKanbanTaskPayload>(null_description));
}

TEST(KanbanSessionPath, BesideTheSetupRoot) {
  EXPECT_EQ(kanban_execution_session_path("/var/lib/velk-ondrel/setup"),
            fs::path("/var/lib/velk-ondrel/runtime/kanban-execution-session.json"));
  EXPECT_EQ(kanban_execution_session_path("/"), fs::path("/runtime/kanban-execution-session.json"));
  EXPECT_EQ(kanban_execution_session_path("setup"), fs::path("runtime/kanban-execution-session.json"));
}

}  // namespace
}  // namespace velk::daemon::jobs
