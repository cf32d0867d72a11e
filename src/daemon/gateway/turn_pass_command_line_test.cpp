// The gateway-turn pass on the command-line road, with the fake `ondrel` a real program: the
// answer posted in pieces cut between characters, the agent session resolved, resumed and mapped
// to the cloud session, and a run that failed after its last piece left to the completion.
#include "daemon/gateway/turn_pass.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/foundation/state_writes.h"
#include "daemon/gateway/api_run_test_support.h"
#include "daemon/gateway/gateway_session_map.h"
#include "daemon/gateway/turn_pass_test_support.h"

namespace velk::daemon::gateway {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using testing::FakeAgentStep;
using testing::FakeGatewayTurn;

constexpr std::string_view kSyncRoute = "POST /api/v1/devices/{}/ondrel/sessions/sync";
constexpr std::string_view kReportedSession = "20250101_000000_abcdef";

TEST_F(TurnPassTest, CommandLineRoadPostsPiecesOnCharacterBoundariesAndMapsTheReportedSession) {
  close_agent_port();
  cloud_.queue_gateway_turn(turn());
  cli_answers("head -c 10000 /dev/zero | tr '\\0' a; printf '\\nSession: " + std::string(kReportedSession) + "\\n'");

  EXPECT_EQ(outcome_of_pass(), (CloudGatewayTurnOutcome{"t1", "S", "completed", 3, false}));
  EXPECT_EQ(bodies(kChunkRoute), (std::vector<std::string>{chunk(std::string(4096, 'a'), 0, false),
                                                           chunk(std::string(4096, 'a'), 1, false),
                                                           chunk(std::string(1808, 'a'), 2, true)}));
  EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion(std::string(3500, 'a') + "...")});

  // The session was resolved on the agent CLI: created, renamed to the cloud session, resumed.
  const auto sessions_now = ondrel_.sessions();
  ASSERT_FALSE(sessions_now.empty());
  EXPECT_EQ(sessions_now.front().title, "S");
  EXPECT_EQ(chat_lines(), std::vector<std::string>{"chat -q Hi --provider custom:velk-ollama -m llama3 --resume " +
                                                   sessions_now.front().id});
  auto map = load_gateway_session_map();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->sessions.at("S").ondrel_session_id, kReportedSession);
  const auto syncs = cloud_.requests_on(kSyncRoute);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].body, R"({"ondrelSessionIds":["20250101_000000_abcdef"],"sessionId":"S"})");
  EXPECT_EQ(syncs[0].signature_valid, std::optional<bool>(true));
  EXPECT_TRUE(logs_.contains("Ondrel API server streaming failed; falling back to CLI subprocess turn_id=t1 "
                             "session_id=S detail="));
  EXPECT_TRUE(logs_.contains("Streaming cloud gateway turn chunks (CLI fallback) device_id=device-1 turn_id=t1 "
                             "session_id=S chunk_count=3"));
}

TEST_F(TurnPassTest, TheTurnsOwnAgentSessionIsResumedAndMappedWhenItDiffersFromTheCloudSession) {
  struct Case {
    std::string name;
    std::string ondrel_session_id;
    bool map_unwritable;
    std::string resumed;  // empty: resolved on the CLI instead
    bool resolution_fails = false;  // the CLI cannot create a session: the gateway-wide one is used
  };
  const std::string gateway_session = "20240909_000000_999999";
  const std::vector<Case> cases = {
      {.name = "differs", .ondrel_session_id = " L-1 ", .map_unwritable = false, .resumed = "L-1"},
      {.name = "differs, the map cannot be written", .ondrel_session_id = "L-2", .map_unwritable = true,
       .resumed = "L-2"},
      {.name = "equals the cloud session once trimmed", .ondrel_session_id = " S ", .map_unwritable = false},
      {.name = "none, and the resolution fails", .map_unwritable = false, .resumed = gateway_session,
       .resolution_fails = true},
  };
  close_agent_port();
  cli_answers("echo 'the answer'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own files, with nothing held from a refused write before.
    foundation::forget_state_writes();
    fs::remove_all(runtime_dir());
    if (c.map_unwritable) testing::write_file(runtime_dir(), "a file where the folder belongs");
    bin_.program("ondrel").clear_rules();
    ondrel_.program().on({"config", "path"}).stdout((data_ / "ondrel/config.yaml").string());
    ondrel_.program().on({"config", "env-path"}).stdout((data_ / "ondrel/.env").string());
    cli_answers("echo 'the answer'");
    if (c.resolution_fails) {
      ondrel_.program().on({"sessions", "list"}).stdout("no sessions yet\n");
      ondrel_.program().on({"-z", "Session init"}).stderr("disk full\n").exit(1);
      testing::write_file(runtime_dir() / "gateway-current-session.txt", gateway_session + "\n");
    }
    const std::size_t chats_before = chat_lines().size();
    FakeGatewayTurn t = turn();
    if (!c.ondrel_session_id.empty()) t.ondrel_session_id = c.ondrel_session_id;
    cloud_.queue_gateway_turn(t);
    logs_.clear();

    EXPECT_EQ(outcome_of_pass().state, "completed");
    const auto chats = chat_lines();
    ASSERT_EQ(chats.size(), chats_before + 1);
    const bool e11 = logs_.contains("Failed to resolve local Ondrel session mapping; falling back to persistent "
                                    "gateway session turn_id=t1 session_id=S detail=Ondrel CLI session creation "
                                    "failed (1): disk full");
    EXPECT_EQ(e11, c.resolution_fails);
    if (c.resolution_fails) {
      EXPECT_TRUE(chats.back().ends_with(" --resume " + c.resumed)) << chats.back();
      auto map = load_gateway_session_map();
      ASSERT_TRUE(map);
      EXPECT_FALSE(map->sessions.contains("S")) << "a failed resolution maps nothing";
    } else if (!c.resumed.empty()) {
      EXPECT_TRUE(chats.back().ends_with(" --resume " + c.resumed)) << chats.back();
      // A map the disk refuses is held, so the mapping is kept all the same.
      EXPECT_FALSE(logs_.contains("Failed to persist the legacy CLI Ondrel session mapping before fallback"));
      EXPECT_EQ(logs_.contains("cannot write state file"), c.map_unwritable);
      auto map = load_gateway_session_map();
      ASSERT_TRUE(map);
      EXPECT_EQ(map->sessions.at("S").ondrel_session_id, c.resumed);
    } else {
      EXPECT_EQ(ondrel_.sessions().front().title, "S");
      EXPECT_TRUE(chats.back().ends_with(" --resume " + ondrel_.sessions().front().id)) << chats.back();
    }
  }
  fs::remove_all(runtime_dir());
}

TEST_F(TurnPassTest, AnAgentRunThatFailedAfterItsFinalChunkLeavesTheAnswerToTheCompletion) {
  cloud_.queue_gateway_turn(turn());
  agent_.set_default_run({{FakeAgentStep::event(R"({"event":"run.failed"})")}});
  cli_answers("head -c 5000 /dev/zero | tr '\\0' b");

  const CloudGatewayTurnOutcome outcome = outcome_of_pass();
  EXPECT_EQ(outcome.state, "completed");
  EXPECT_GE(outcome.streamed_chunks, 1u);
  EXPECT_EQ(bodies(kChunkRoute).size(), outcome.streamed_chunks);
  EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion(std::string(3500, 'b') + "...")});
  EXPECT_TRUE(logs_.contains("Streaming path already posted chunks; skipping re-split device_id=device-1 turn_id=t1 "
                             "session_id=S streamed_chunks="));
  EXPECT_FALSE(logs_.contains("Streaming cloud gateway turn chunks (CLI fallback)"));
}

}  // namespace
}  // namespace velk::daemon::gateway
