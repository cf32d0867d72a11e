// The gateway-turn pass in-process against the fake cloud, the fake agent runtime and the fake
// `ondrel`, each a real server or program; the agent home, the session map and the current-session
// file sit below a scratch system root.
#include "daemon/gateway/turn_pass.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/state_writes.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/unix_time.h"
#include "daemon/gateway/api_run_test_support.h"
#include "daemon/gateway/gateway_session_map.h"
#include "daemon/gateway/gateway_test_support.h"
#include "daemon/outbox/outbox_replay.h"
#include "daemon/providers/provider_state_file.h"
#include "testing/growing_limits.h"

namespace velk::daemon::gateway {
namespace {

using reports::StreamGatewayTurnChunkRequest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::chunk;
using test_support::kChunkRoute;
using test_support::kClaimRoute;
using test_support::kCompleteRoute;
using test_support::kDeviceId;
using test_support::kPlantedKey;
using testing::FakeAgentStep;
using testing::FakeCloudResponse;
using testing::FakeGatewayTurn;

constexpr std::string_view kSyncRoute = "POST /api/v1/devices/{}/ondrel/sessions/sync";
constexpr std::string_view kReportedSession = "20250101_000000_abcdef";
const std::string kFailurePrefix = "Ondrel could not complete this turn on the device. ";

std::string bootstrap_json(bool setup_complete) {
  return std::string(R"({"version": 1, "device": {"hostname": "velk-kitchen", "hardware_model": "test-board",
    "serial_number": "SN-0042", "supported": true}, "provisioning": "connected", "wifi": {"hidden": false},
    "setup_complete": )") + (setup_complete ? "true" : "false") + R"(, "created_at_unix": 1, "updated_at_unix": 2})";
}

std::string completion(std::string_view content, std::string_view files_json = "") {
  std::string body = R"({"content":")" + std::string(content) + R"(","isFinal":true)";
  if (!files_json.empty()) body += R"(,"generatedFiles":)" + std::string(files_json);
  return body + "}";
}

class TurnPassTest : public test_support::GatewayCliTest {
 protected:
  TurnPassTest() {
    credential_ = cloud_.issue_credential();
    foundation::CloudSyncConfig& c = inputs_.cloud;
    c.api_base_url = cloud_.base_url();
    c.prototype_access_key = cloud_.prototype_access_key();
    c.bridge_state_path = data_ / "runtime/cloud-bridge-state.json";
    c.outbox_path = data_ / "runtime/cloud-outbox.json";
    c.request_timeout = 10s;
    inputs_.state_path = data_ / "bootstrap-state.json";
    inputs_.setup_root = data_ / "setup";
    inputs_.cli_executable_path = cli();
    inputs_.gateway_turn_timeout = 60s;
    testing::write_file(inputs_.state_path, bootstrap_json(true));
    state_.device_id = std::string(kDeviceId);
    state_.claim_state = "claimed";
    state_.device_credential = credential_;
    state_.credential_header_name = "X-Velk-Device-Credential";
    state_.last_error = "an earlier failure";
    EXPECT_TRUE(cloud::save_cloud_bridge_state(c.bridge_state_path, state_));

    // The runtime's own configuration names no provider; the synced state holds only "ollama".
    testing::write_file(data_ / "ondrel/config.yaml", "terminal: {}\n");
    testing::write_file(data_ / "ondrel/.env", "");
    ondrel_.program().on({"config", "path"}).stdout((data_ / "ondrel/config.yaml").string());
    ondrel_.program().on({"config", "env-path"}).stdout((data_ / "ondrel/.env").string());
    providers::ProviderConfigSyncState synced;
    synced.providers = {{"ollama", std::nullopt, {{"base_url", "http://127.0.0.1:11434/v1"}}, {}, "llama3"}};
    synced.catalogs = {{"ollama", "http://127.0.0.1:11434/v1", "not-required", "iso",
                        foundation::now_unix_seconds(), {"llama3"}}};
    EXPECT_TRUE(providers::save_provider_config_sync_state(
        providers::provider_config_sync_state_path(inputs_.setup_root), synced));

    env_.set("ONDREL_API_SERVER_URL", "http://127.0.0.1");
    env_.set("ONDREL_API_SERVER_PORT", std::to_string(agent_.port()));
    env_.set("ONDREL_API_SERVER_KEY", std::string(kPlantedKey));
  }
  ~TurnPassTest() override {
    testing::assert_no_secrets(logs_.text(), {{"bearer key", std::string(kPlantedKey)}, {"credential", credential_}});
  }

  static FakeGatewayTurn turn() {
    FakeGatewayTurn t;
    t.model_provider = "ollama";
    return t;
  }
  void close_agent_port() { env_.set("ONDREL_API_SERVER_PORT", "1"); }
  void cli_answers(const std::string& shell) { ondrel_.program().on_prefix({"chat"}).shell(shell); }

  foundation::Result<std::optional<CloudGatewayTurnOutcome>> run_pass() {
    return process_cloud_gateway_turn_once_blocking(inputs_, timings_);
  }
  CloudGatewayTurnOutcome outcome_of_pass() {
    auto result = run_pass();
    EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result && *result);
    return result && *result ? **result : CloudGatewayTurnOutcome{};
  }

  std::vector<std::string> bodies(std::string_view route) const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests_on(route)) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> chat_lines() const {
    std::vector<std::string> out;
    for (const auto& line : cli_lines()) {
      if (line.starts_with("chat ")) out.push_back(line);
    }
    return out;
  }
  cloud::CloudBridgeState saved_state() const {
    auto loaded = cloud::load_cloud_bridge_state(inputs_.cloud.bridge_state_path);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : cloud::CloudBridgeState{};
  }
  outbox::CloudOutbox outbox() const {
    auto loaded = outbox::load_cloud_outbox(inputs_.cloud.outbox_path);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : outbox::CloudOutbox{};
  }
  fs::path sessions() const { return root_ / "var/lib/velk-ondrel/setup/runtime/ondrel/data/.velk_data/Sessions"; }
  // What the cloud answers a failed post with, as the pass reports it.
  std::string http_500(std::string_view route_tail) const {
    return "cloud request to " + cloud_.base_url() + "/api/v1/devices/device-1/gateway-turns/t1/" +
           std::string(route_tail) + " returned HTTP 500: {}";
  }

  testing::FakeCloud cloud_;
  testing::FakeAgent agent_;
  fs::path data_ = root_ / "data";
  std::string credential_;
  GatewayTurnPassInputs inputs_;
  cloud::CloudBridgeState state_;
  ApiRunTimings timings_ = test_support::quick_timings();
};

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

TEST_F(TurnPassTest, AProviderTheDeviceLacksGetsOneFailureCompletionAndNoRun) {
  const std::string detail =
      "Ondrel chat turn failed: Selected profile provider 'google' is not configured on this Ondrel Agent.";
  for (const bool post_fails : {false, true}) {
    SCOPED_TRACE(post_fails ? "post answered 500" : "post accepted");
    cloud_.clear_requests();
    FakeGatewayTurn t = turn();
    t.model_provider = "google";
    cloud_.queue_gateway_turn(t);
    if (post_fails) cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(500, "{}"));

    EXPECT_EQ(outcome_of_pass(), (CloudGatewayTurnOutcome{"t1", "S", "failed", 0, post_fails}));
    EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion(kFailurePrefix + detail)});
    EXPECT_TRUE(agent_.requests().empty());
    EXPECT_TRUE(chat_lines().empty());
    EXPECT_FALSE(fs::exists(sessions() / "S"));
    EXPECT_TRUE(logs_.contains("Rejected cloud gateway turn because the selected provider is not provisioned on the "
                               "device turn_id=t1 session_id=S detail=" + detail));
    const auto queued = outbox().entries;
    if (!post_fails) {
      EXPECT_EQ(saved_state().last_error, detail);
      EXPECT_TRUE(queued.empty());
      continue;
    }
    EXPECT_EQ(saved_state().last_error,
              foundation::truncate_text("Gateway turn failure completion queued for retry: " + http_500("complete") +
                                            ". Root cause: " + detail,
                                        200));
    ASSERT_EQ(queued.size(), 1u);
    const auto* entry = std::get_if<outbox::outbox_entry::GatewayTurnComplete>(&queued[0]);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->turn_id, "t1");
    EXPECT_EQ(entry->request.content, kFailurePrefix + detail);
  }
}

TEST_F(TurnPassTest, ASecondPieceThatFailsIsQueuedAndEndsThePassWithoutCompletion) {
  close_agent_port();
  cloud_.queue_gateway_turn(turn());
  cli_answers("head -c 10000 /dev/zero | tr '\\0' a");
  cloud_.script(std::string(kChunkRoute), FakeCloudResponse::empty(204));
  cloud_.script(std::string(kChunkRoute), FakeCloudResponse::json(500, "{}"));

  EXPECT_EQ(outcome_of_pass(), (CloudGatewayTurnOutcome{"t1", "S", "running", 1, true}));
  EXPECT_EQ(bodies(kChunkRoute).size(), 2u);
  EXPECT_TRUE(bodies(kCompleteRoute).empty());
  const auto queued = outbox().entries;
  ASSERT_EQ(queued.size(), 1u);
  const auto* entry = std::get_if<outbox::outbox_entry::GatewayTurnChunk>(&queued[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->request, (StreamGatewayTurnChunkRequest{std::string(4096, 'a'), 1, false}));
  EXPECT_EQ(saved_state().last_error,
            foundation::truncate_text("Gateway turn chunk queued for retry: " + http_500("chunks"), 200));
  EXPECT_TRUE(logs_.contains("Cloud gateway turn chunk write failed; queueing outbox retry device_id=device-1 "
                             "turn_id=t1 session_id=S sequence=1 is_final=false detail="));
}

TEST_F(TurnPassTest, AFailedCompletionIsQueuedAndTheNextSyncReplaysItByteForByte) {
  cloud_.queue_gateway_turn(turn());
  agent_.set_default_run({{FakeAgentStep::delta("Hello"), FakeAgentStep::completed()}});
  cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(500, "{}"));

  const CloudGatewayTurnOutcome outcome = outcome_of_pass();
  EXPECT_EQ(outcome.state, "running");
  EXPECT_TRUE(outcome.queued_for_retry);
  EXPECT_EQ(saved_state().last_error,
            foundation::truncate_text("Gateway turn completion queued for retry: " + http_500("complete"), 200));
  ASSERT_EQ(outbox().entries.size(), 1u);

  // The next sync, once the entry's back-off has passed.
  foundation::ManualClock later(std::chrono::system_clock::now() + 1h);
  foundation::ScopedClock scoped(later);
  cloud::CloudBridgeState state = saved_state();
  auto left = outbox::flush_cloud_outbox(inputs_.cloud, state);
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_EQ(*left, 0u);
  const auto completions = bodies(kCompleteRoute);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1], completions[0]);
  EXPECT_EQ(completions[0], completion("Hello"));
}

TEST_F(TurnPassTest, ACommandLineRunThatTimesOutGetsOneFailureCompletionWithTheFilesItLeft) {
  const std::string content =
      kFailurePrefix + "Ondrel chat turn failed: Ondrel chat turn timed out.";
  const std::string files = R"([{"path":".velk_data/Sessions/S/partial.txt","contentType":"text/plain","byteCount":1}])";
  close_agent_port();
  const auto partial = sessions() / "S/partial.txt";
  cli_answers("mkdir -p '" + (sessions() / "S").string() + "' && printf x > '" + partial.string() + "'; exec sleep 30");
  for (const bool post_fails : {false, true}) {
    SCOPED_TRACE(post_fails ? "post answered 500" : "post accepted");
    // The CLI leaves its file under the limit too: an attempt in which a busy host kept it from
    // that proves nothing, and is made again under a longer limit.
    bool proved = false;
    for (const auto limit : velk::testing::growing_limits(1s)) {
      inputs_.gateway_turn_timeout = std::chrono::duration_cast<std::chrono::seconds>(limit);
      fs::remove_all(sessions() / "S");
      fs::remove(inputs_.cloud.outbox_path);
      cloud_.clear_requests();
      cloud_.queue_gateway_turn(turn());
      if (post_fails) cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(500, "{}"));

      const CloudGatewayTurnOutcome outcome = outcome_of_pass();
      if (!fs::exists(partial)) continue;
      EXPECT_EQ(outcome, (CloudGatewayTurnOutcome{"t1", "S", "failed", 0, post_fails}));
      EXPECT_TRUE(bodies(kChunkRoute).empty());
      EXPECT_EQ(bodies(kCompleteRoute), std::vector<std::string>{completion(content, files)});
      EXPECT_EQ(outbox().entries.size(), post_fails ? 1u : 0u);
      EXPECT_FALSE(logs_.contains("Completed cloud gateway turn and posted terminal status"));
      proved = true;
      break;
    }
    EXPECT_TRUE(proved) << "the CLI never left its file within the limit";
  }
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
