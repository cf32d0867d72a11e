// The gateway-turn pass when a turn fails or the cloud refuses a post: one failure completion for
// a provider the device lacks and for a command-line run that timed out, and a refused piece or
// completion queued in the outbox and replayed as it was.
#include "daemon/gateway/turn_pass.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/foundation/text.h"
#include "daemon/gateway/api_run_test_support.h"
#include "daemon/gateway/turn_pass_test_support.h"
#include "daemon/outbox/outbox_replay.h"
#include "testing/growing_limits.h"

namespace velk::daemon::gateway {
namespace {

using reports::StreamGatewayTurnChunkRequest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;
using testing::FakeCloudResponse;
using testing::FakeGatewayTurn;

const std::string kFailurePrefix = "Ondrel could not complete this turn on the device. ";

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

}  // namespace
}  // namespace velk::daemon::gateway
