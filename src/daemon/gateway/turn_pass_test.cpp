// The gateway-turn pass in-process against the fake cloud and the fake agent runtime, each a real
// server: the agent's answer streamed and completed with the files it wrote, approval flows that
// leave the turn to a later cycle, the gates and an empty queue, and the answer's pieces.
#include "daemon/gateway/turn_pass.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/gateway/api_run_test_support.h"
#include "daemon/gateway/gateway_test_support.h"
#include "daemon/gateway/turn_pass_test_support.h"
#include "daemon/providers/provider_state_file.h"

namespace velk::daemon::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using testing::FakeAgentStep;
using testing::FakeGatewayTurn;

TEST_F(TurnPassTest, ApiRoadStreamsTheAnswerAndCompletesWithTheFilesTheAgentWrote) {
  FakeGatewayTurn t = turn();
  t.operation_id = "op-7";
  cloud_.queue_gateway_turn(t);
  const fs::path report = sessions() / "S/report.md";
  agent_.set_default_run({{FakeAgentStep::delta("Hel"), FakeAgentStep::callback([&] {
                             fs::create_directories(report.parent_path());
                             testing::write_file(report, "# Report\n");
                             // The sync saves the same file meanwhile.
                             cloud::CloudBridgeState synced = saved_state();
                             synced.device_name = "named-by-the-sync";
                             ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud.bridge_state_path, synced));
                           }),
                           FakeAgentStep::delta("lo"), FakeAgentStep::completed()}});

  EXPECT_EQ(outcome_of_pass(), (CloudGatewayTurnOutcome{"t1", "S", "completed", 3, false}));
  const auto chunks = bodies(kChunkRoute);
  ASSERT_EQ(chunks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(chunks[i].find(",\"sequence\":" + std::to_string(i) + ","), std::string::npos);
  EXPECT_EQ(bodies(kCompleteRoute),
            std::vector<std::string>{completion(
                "Hello", R"([{"path":".velk_data/Sessions/S/report.md","contentType":"text/markdown","byteCount":9}])")});
  EXPECT_EQ(saved_state().last_error, std::nullopt);
  EXPECT_EQ(saved_state().device_name, "named-by-the-sync");
  for (const auto& line : cli_lines()) {
    EXPECT_FALSE(line.starts_with("chat") || line.starts_with("sessions") || line.starts_with("-z")) << line;
  }
  const auto runs = agent_.requests_on("POST", "");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].body.find(R"("model":"llama3")"), std::string::npos) << runs[0].body;
  EXPECT_EQ(runs[0].body.find("provider"), std::string::npos) << runs[0].body;
  EXPECT_TRUE(logs_.contains("Claimed cloud gateway turn for Ondrel execution device_id=device-1 turn_id=t1 "
                             "session_id=S operation_id=op-7 profile_id= profile_name= model_provider=ollama "
                             "model_name= content_chars=2"));
  EXPECT_TRUE(logs_.contains("Completed cloud gateway turn and posted terminal status device_id=device-1 turn_id=t1 "
                             "session_id=S streamed_chunks=3 elapsed_ms="));
}

TEST_F(TurnPassTest, ASessionFolderLinkingOutsideTheHomeIsNotWalkedAndTheTurnStillCompletes) {
  cloud_.queue_gateway_turn(turn());
  fs::create_directories(sessions());
  fs::create_directories(root_ / "outside");
  testing::write_file(root_ / "outside/private.txt", "not the agent's");
  fs::create_directory_symlink(root_ / "outside", sessions() / "S");
  agent_.set_default_run({{FakeAgentStep::delta("ok"), FakeAgentStep::completed()}});

  EXPECT_EQ(outcome_of_pass().state, "completed");
  EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion("ok")});
  for (const char* when : {"before", "after"}) {
    EXPECT_TRUE(logs_.contains(std::string("Failed to snapshot the session file tree ") + when +
                               " running Ondrel; generated-file reporting may be incomplete turn_id=t1 session_id=S "
                               "detail=resolved path escapes the Ondrel Home root"))
        << when;
  }
}

// A synced provider state that cannot be read is a warning; the turn runs on without it, with
// what the turn itself names.
TEST_F(TurnPassTest, AProviderStateThatCannotBeLoadedIsAWarningAndTheTurnRunsWithoutIt) {
  testing::write_file(providers::provider_config_sync_state_path(inputs_.setup_root), "{\"providers\": [");
  FakeGatewayTurn t = turn();
  t.model_name = "m-7";
  cloud_.queue_gateway_turn(t);
  agent_.set_default_run({{FakeAgentStep::delta("ok"), FakeAgentStep::completed()}});

  EXPECT_EQ(outcome_of_pass().state, "completed");
  EXPECT_TRUE(logs_.contains("Unable to load synced provider configuration; falling back to the provisioned runtime "
                             "provider turn_id=t1 session_id=S detail="))
      << logs_.text();
  const auto runs = agent_.requests_on("POST", "");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].body.find(R"("model":"m-7")"), std::string::npos) << runs[0].body;
  EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion("ok")});
}

TEST_F(TurnPassTest, ApprovalFlowsEndWithoutCommandLineRunOrCompletion) {
  // A resumed run whose stream and replacement both fail.
  FakeGatewayTurn resumed = turn();
  resumed.ondrel_run_id = "r9";
  resumed.approval_choice = "yes";
  cloud_.queue_gateway_turn(resumed);
  agent_.script_start({500, "{}"});
  EXPECT_EQ(outcome_of_pass(), (CloudGatewayTurnOutcome{"t1", "S", "running", 0, false}));
  EXPECT_TRUE(chat_lines().empty());
  EXPECT_TRUE(bodies(kCompleteRoute).empty());
  EXPECT_TRUE(logs_.contains("Ondrel approval flow could not finish on this daemon cycle; leaving the run for retry "
                             "instead of falling back to CLI turn_id=t1 session_id=S detail="));

  // An approval request nobody answers.
  cloud_.clear_requests();
  timings_.approval_wait = 300ms;
  cloud_.hold_approval_claims();
  cloud_.queue_gateway_turn(turn());
  agent_.set_default_run({{FakeAgentStep::event(R"({"event":"approval.request","choices":["yes","no"]})"),
                           FakeAgentStep::wait_for_approval(), FakeAgentStep::completed()}});
  const CloudGatewayTurnOutcome pending = outcome_of_pass();
  EXPECT_EQ(pending.state, "pending");
  EXPECT_FALSE(pending.queued_for_retry);
  const auto completions = bodies(kCompleteRoute);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_NE(completions[0].find("Ondrel is waiting for permission"), std::string::npos) << completions[0];
  EXPECT_TRUE(chat_lines().empty());
  EXPECT_TRUE(logs_.contains("Ondrel API run is still waiting for permission; leaving the gateway turn pending "
                             "device_id=device-1 turn_id=t1 session_id=S ondrel_run_id="));
  EXPECT_FALSE(logs_.contains("after running Ondrel"));
}

TEST_F(TurnPassTest, GatesEndWithoutOutcomeOrCloudRequest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no bootstrap file", [&] { fs::remove(inputs_.state_path); }},
      {"setup not complete", [&] { testing::write_file(inputs_.state_path, bootstrap_json(false)); }},
      {"no device id",
       [&] {
         cloud::CloudBridgeState anonymous = state_;
         anonymous.device_id.reset();
         ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud.bridge_state_path, anonymous));
       }},
  };
  cloud_.queue_gateway_turn(turn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(inputs_.state_path, bootstrap_json(true));
    ASSERT_TRUE(cloud::save_cloud_bridge_state(inputs_.cloud.bridge_state_path, state_));
    c.arrange();
    auto result = run_pass();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(*result);
    EXPECT_TRUE(cloud_.requests().empty());
  }
}

TEST_F(TurnPassTest, AnEmptyQueueLeavesTheBridgeStateFileUntouched) {
  struct stat before {};
  ASSERT_EQ(::stat(inputs_.cloud.bridge_state_path.c_str(), &before), 0);
  const std::string bytes = testing::read_file(inputs_.cloud.bridge_state_path);
  auto result = run_pass();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(*result);
  EXPECT_EQ(cloud_.request_count(kClaimRoute), 1u);
  EXPECT_EQ(cloud_.requests_on(kClaimRoute)[0].body, "{}");
  struct stat after {};
  ASSERT_EQ(::stat(inputs_.cloud.bridge_state_path.c_str(), &after), 0);
  EXPECT_EQ(testing::read_file(inputs_.cloud.bridge_state_path), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(TurnPassTest, AClaimAnswerWithoutOperationIdLogsUnknown) {
  cloud_.queue_gateway_turn(turn());
  agent_.set_default_run({{FakeAgentStep::completed(std::string("done"))}});
  EXPECT_EQ(outcome_of_pass().state, "completed");
  EXPECT_TRUE(logs_.contains("Claimed cloud gateway turn for Ondrel execution device_id=device-1 turn_id=t1 "
                             "session_id=S operation_id=unknown "));
  EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion("done")});
}

TEST(GatewayTurnTextPieces, CutOnlyBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"exactly one piece", std::string(4096, 'a'), {4096}},
      {"10000 bytes", std::string(10000, 'a'), {4096, 4096, 1808}},
      {"a 3-byte character at byte 4095", std::string(4095, 'a') + euro + "z", {4095, 4}},
      {"a 3-byte character ending at byte 4096", std::string(4093, 'a') + euro + "z", {4096, 1}},
  };
  for (const Case& c : cases) {
    const auto pieces = gateway_turn_text_pieces(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& piece : pieces) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

}  // namespace
}  // namespace velk::daemon::gateway
