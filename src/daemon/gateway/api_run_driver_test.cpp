#include "daemon/gateway/api_run_driver.h"

#include <gtest/gtest.h>

#include "daemon/gateway/api_run_test_support.h"
#include "daemon/outbox/outbox_file.h"

namespace velk::daemon::gateway {
namespace {

using reports::StreamGatewayTurnChunkRequest;

using namespace test_support;
using testing::FakeAgentAnswer;
using testing::FakeAgentRun;
using testing::FakeAgentStep;
using testing::FakeCloudResponse;

TEST_F(ApiRunTest, EveryDeltaIsItsOwnChunkAndTheCompletionEndsTheTurn) {
  struct Case {
    std::string name;
    std::vector<FakeAgentStep> steps;
    std::vector<std::string> chunks;
    std::string final_text;
  };
  const std::vector<Case> cases = {
      {.name = "two deltas",
       .steps = {FakeAgentStep::delta("Hel"), FakeAgentStep::delta("lo"), FakeAgentStep::completed()},
       .chunks = {chunk("Hel", 0, false), chunk("lo", 1, false), chunk("", 2, true)}, .final_text = "Hello"},
      {.name = "output without deltas", .steps = {FakeAgentStep::completed("Done")}, .chunks = {chunk("", 0, true)},
       .final_text = "Done"},
      {.name = "deltas win over the output", .steps = {FakeAgentStep::delta("Hi"), FakeAgentStep::completed("Done")},
       .chunks = {chunk("Hi", 0, false), chunk("", 1, true)}, .final_text = "Hi"},
      {.name = "every line that carries no event",
       .steps = {FakeAgentStep::raw("data:{\"event\":\"message.delta\",\"delta\":\"no blank\"}\n"),
                 FakeAgentStep::raw("event: message.delta\n"), FakeAgentStep::raw(": keep-alive\n"),
                 FakeAgentStep::raw("id: 7\n\n"),
                 FakeAgentStep::raw("data: [{\"event\":\"message.delta\",\"delta\":\"x\"}]\n"),
                 FakeAgentStep::raw("data: \"message.delta\"\n"),
                 FakeAgentStep::raw("data: {\"event\":\"message.delta\",\n"),
                 FakeAgentStep::event(R"({"event":"message.delta","delta":""})"),
                 FakeAgentStep::event(R"({"event":"message.delta","delta":42})"),
                 FakeAgentStep::event(R"({"event":"message.delta"})"),
                 FakeAgentStep::event(R"({"event":"run.progress"})"), FakeAgentStep::event(R"({"delta":"no kind"})"),
                 FakeAgentStep::raw("data: \n"),
                 FakeAgentStep::raw("  data: {\"event\":\"message.delta\",\"delta\":\"indented\"}\n"),
                 FakeAgentStep::raw("data:  {\"event\":\"message.delta\",\"delta\":\"padded\"} \r\n"),
                 FakeAgentStep::completed()},
       .chunks = {chunk("padded", 0, false), chunk("", 1, true)},
       .final_text = "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_requests();
    streamed_ = 0;
    agent_.set_default_run({c.steps});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->final_text, c.final_text);
    EXPECT_EQ(outcome->pending_approval_run_id, std::nullopt);
    EXPECT_EQ(chunks(), c.chunks);
    EXPECT_EQ(streamed_, c.chunks.size());
    for (const auto& r : cloud_.requests_on(kChunkRoute)) {
      EXPECT_EQ(r.path, "/api/v1/devices/device-1/gateway-turns/t1/chunks");
      EXPECT_EQ(r.signature_valid, std::optional<bool>(true));
    }
  }
  EXPECT_EQ(logs_.count("Ondrel API run completed turn_id=t1 ondrel_run_id="), cases.size());
  EXPECT_TRUE(logs_.contains("Ondrel API run completed turn_id=t1 ondrel_run_id=r1 streamed_chunks=3 response_chars=5"));
  EXPECT_FALSE(approval_in_progress_);
}

TEST_F(ApiRunTest, TheRunBodyTrimsContextAndSessionAndLeavesOutABlankModel) {
  turn_.context = "  be brief  ";
  turn_.session_id = "  S \t";
  turn_.conversation_history = std::vector<common::json::Value>{{{"role", "user"}, {"content", "earlier"}}};
  agent_.set_default_run({{FakeAgentStep::completed()}});
  ASSERT_TRUE(run("  "));
  turn_.context = " \n ";
  turn_.conversation_history->clear();
  ASSERT_TRUE(run("m"));
  EXPECT_EQ(start_bodies(),
            (std::vector<std::string>{
                R"({"conversation_history":[{"content":"earlier","role":"user"}],"input":"[context] be brief\n\nHi",)"
                R"("session_id":"S","stream":true,"timeout":180})",
                R"({"input":"Hi","model":"m","session_id":"S","stream":true,"timeout":180})"}));
}

TEST_F(ApiRunTest, RunFailedPostsAnEmptyFinalChunkAndFails) {
  agent_.set_default_run({{FakeAgentStep::event(R"({"event":"run.failed"})")}});
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Ondrel API run failed: Ondrel run failed");
  EXPECT_EQ(chunks(), std::vector<std::string>{chunk("", 0, true)});
  EXPECT_TRUE(logs_.contains("Ondrel API run failed turn_id=t1 ondrel_run_id=r1 error=Ondrel run failed"));
}

TEST_F(ApiRunTest, AStreamThatClosesWithoutCompletionPostsTheFinalChunk) {
  agent_.set_default_run({{FakeAgentStep::delta("part"), FakeAgentStep::raw("data: {\"event\":\"message.delta\",")}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "part");
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("part", 0, false), chunk("", 1, true)}));
  EXPECT_TRUE(logs_.contains(
      "Ondrel API run stream ended (no completion event) turn_id=t1 ondrel_run_id=r1 streamed_chunks=2 response_chars=4"));
}

TEST_F(ApiRunTest, StreamsPastTheirLimitEndIdleAfterTheLastWholeLine) {
  timings_.stream_limit = 500ms;
  timings_.idle_end = 1500ms;
  // Silent from the start; then one that is still sending when the limit runs out.
  for (const auto& steps : {std::vector<FakeAgentStep>{FakeAgentStep::hold()},
                            std::vector<FakeAgentStep>{FakeAgentStep::delta("early"), FakeAgentStep::pause(1s),
                                                       FakeAgentStep::delta("late"), FakeAgentStep::completed()}}) {
    cloud_.clear_requests();
    agent_.set_default_run({steps});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->final_text, steps.size() == 1 ? "" : "early");
    EXPECT_EQ(chunks().back(), chunk("", steps.size() == 1 ? 0 : 1, true));
  }
  EXPECT_EQ(logs_.count("SSE stream idle for 1s; yielding accumulated chunks"), 2u);
}

TEST_F(ApiRunTest, ALineThatIsNotUtf8FailsTheRead) {
  agent_.set_default_run({{FakeAgentStep::delta("ok"), FakeAgentStep::raw("data: {\"delta\":\"\xc3\x28\"}\n"),
                           FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Failed to read SSE stream: stream did not contain valid UTF-8");
  EXPECT_EQ(chunks(), std::vector<std::string>{chunk("ok", 0, false)});
}

// The stream has no cap of its own: a run that sends more than 64 MiB in all (here keep-alive
// comments between two deltas) is read to its completion.
TEST_F(ApiRunTest, AStreamLongerThanSixtyFourMebibytesIsReadToItsCompletion) {
  timings_.signals_spacing = 1h;  // not a signals request per line
  timings_.stream_limit = 120s;
  std::string block;
  for (int i = 0; i < 64; ++i) block += ": " + std::string(1021, 'k') + "\n";
  agent_.set_default_run({{FakeAgentStep::delta("a"), FakeAgentStep::repeated(block, 1025), FakeAgentStep::delta("b"),
                           FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "ab");
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("b", 1, false), chunk("", 2, true)}));
}

TEST_F(ApiRunTest, SignalsArePolledOncePerSpacingAndOnceMoreAtCompletion) {
  timings_.signals_spacing = 1h;
  agent_.set_default_run(FakeAgentRun::generated(5, 3));
  ASSERT_TRUE(run());
  EXPECT_EQ(cloud_.request_count(kSignalsRoute), 2u);
  for (const auto& r : cloud_.requests_on(kSignalsRoute)) {
    EXPECT_EQ(r.path, "/api/v1/devices/device-1/gateway-turns/t1/signals");
  }
}

TEST_F(ApiRunTest, AResumedTurnPostsItsCachedChoiceToItsRunBeforeReadingALine) {
  turn_.ondrel_run_id = "r0";
  turn_.approval_choice = "yes";
  // The run sends nothing until it has the answer.
  agent_.script_run("r0", {{FakeAgentStep::wait_for_approval(), FakeAgentStep::delta("done"), FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "done");
  EXPECT_TRUE(start_bodies().empty());
  const auto requests = agent_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/runs/r0/events");
  EXPECT_EQ(requests[1].target, "/v1/runs/r0/approval");
  EXPECT_EQ(requests[1].body, R"({"choice":"yes"})");
  EXPECT_TRUE(approval_in_progress_);
  EXPECT_TRUE(logs_.contains(
      "Posted cached Ondrel approval decision before resuming SSE events turn_id=t1 ondrel_run_id=r0 approval_choice=yes"));
}

TEST_F(ApiRunTest, AFailedResumeStartsOneFreshRunThatGetsNoCachedChoice) {
  turn_.ondrel_run_id = "r0";
  turn_.approval_choice = " yes ";
  turn_.conversation_history = std::vector<common::json::Value>{"earlier"};
  FakeAgentRun gone;
  gone.events_status = 404;
  agent_.script_run("r0", gone);
  agent_.set_default_run({{FakeAgentStep::delta("fresh"), FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "fresh");
  EXPECT_EQ(start_bodies(),
            std::vector<std::string>{R"({"input":"Hi","model":"m","session_id":"S","stream":true,"timeout":180})"});
  EXPECT_TRUE(agent_.requests_on("POST", "approval").empty());
  EXPECT_EQ(agent_.requests_on("GET", "events").size(), 2u);
  EXPECT_TRUE(approval_in_progress_);
  EXPECT_TRUE(logs_.contains("Resumed Ondrel run SSE failed; starting fresh run run_id=r0 detail=Ondrel API server SSE GET"));
  EXPECT_TRUE(logs_.contains(" approval_choice= yes "));
}

TEST_F(ApiRunTest, AChoiceWithoutARunIdStartsARunAndPostsNothing) {
  turn_.approval_choice = "yes";
  agent_.set_default_run({{FakeAgentStep::completed("ok")}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(start_bodies().size(), 1u);
  EXPECT_TRUE(agent_.requests_on("POST", "approval").empty());
  EXPECT_TRUE(approval_in_progress_);  // the pass set it, and the driver never clears it
}

TEST_F(ApiRunTest, AFailedChunkIsQueuedAndTheNextGoesOutLive) {
  cloud_.script(std::string(kChunkRoute), FakeCloudResponse::empty(204));
  cloud_.script(std::string(kChunkRoute), FakeCloudResponse::json(500, "busy"));
  agent_.set_default_run({{FakeAgentStep::delta("a"), FakeAgentStep::delta("b"), FakeAgentStep::delta("c"),
                           FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "abc");
  EXPECT_EQ(streamed_, 4u);
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("b", 1, false), chunk("c", 2, false),
                                                chunk("", 3, true)}));
  const auto queued = outbox();
  ASSERT_EQ(queued.entries.size(), 1u);
  const auto* entry = std::get_if<outbox::outbox_entry::GatewayTurnChunk>(&queued.entries[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->device_id, kDeviceId);
  EXPECT_EQ(entry->turn_id, "t1");
  EXPECT_EQ(entry->request, (StreamGatewayTurnChunkRequest{"b", 1, false}));
  EXPECT_TRUE(logs_.contains("Failed to POST streaming chunk; queueing outbox retry turn_id=t1 sequence=1 is_final=false"));
}

TEST_F(ApiRunTest, AChunkThatCanNeitherBePostedNorQueuedEndsTheRun) {
  // A link to itself where the file belongs cannot be opened (a folder would be moved aside).
  std::filesystem::create_directories(config_.outbox_path.parent_path());
  std::filesystem::create_symlink(config_.outbox_path.filename(), config_.outbox_path);
  cloud_.set_default(std::string(kChunkRoute), FakeCloudResponse::json(500, "down"));
  agent_.set_default_run({{FakeAgentStep::delta("a"), FakeAgentStep::delta("b"), FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "I/O error: Too many levels of symbolic links (os error 40) (path: " + config_.outbox_path.string() + ")");
  EXPECT_EQ(cloud_.request_count(kChunkRoute), 1u);
  EXPECT_EQ(streamed_, 0u);
}

TEST_F(ApiRunTest, AChunkRejectedUntilTheRotatedCredentialIsReadIsDeliveredLive) {
  timings_.signals_spacing = 1h;  // one poll before the first line, then none until the completion
  // The credential rotates after that poll and before the first delta, so the chunk meets the 403.
  agent_.set_default_run({{FakeAgentStep::callback([this] {
                             wait_for([&] { return cloud_.request_count(kSignalsRoute) == 1; });
                             rotate_credential_in_file(403);
                           }),
                           FakeAgentStep::delta("a"), FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(streamed_, 2u);
  EXPECT_FALSE(std::filesystem::exists(config_.outbox_path));
  // The first chunk is rejected once, then sent again with the credential from the file.
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("a", 0, false), chunk("", 1, true)}));
  EXPECT_NE(state_.device_credential, credential_);
}

}  // namespace
}  // namespace velk::daemon::gateway
