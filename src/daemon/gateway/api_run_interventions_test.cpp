// The run driver while the agent asks for approval and while the cloud interrupts or steers.
#include <gtest/gtest.h>

#include "daemon/gateway/api_run_driver.h"
#include "daemon/gateway/api_run_test_support.h"

namespace velk::daemon::gateway {
namespace {

using namespace test_support;
using testing::FakeAgentAnswer;
using testing::FakeAgentRun;
using testing::FakeAgentStep;
using testing::FakeCloudResponse;
using testing::FakeGatewayTurn;

constexpr std::string_view kApprovalRequest = R"({"event":"approval.request","choices":["yes",1,"no"]})";
constexpr std::string_view kWaitingCompletion =
    R"({"content":"Ondrel is waiting for permission. Run ID: r1","isFinal":true,"ondrelRunId":"r1",)"
    R"("approvalPrompt":"Ondrel needs your permission to proceed","approvalChoices":["yes","no"]})";

FakeGatewayTurn answered_turn(std::optional<std::string> choice) {
  FakeGatewayTurn turn;
  turn.ondrel_run_id = "r1";
  turn.approval_choice = std::move(choice);
  return turn;
}

class ApprovalRelayTest : public ApiRunTest {
 protected:
  ApprovalRelayTest() {
    timings_.approval_wait = 300ms;
    agent_.script_run("r1", {{FakeAgentStep::delta("Hel"), FakeAgentStep::event(kApprovalRequest),
                              FakeAgentStep::wait_for_approval(), FakeAgentStep::delta("lo"), FakeAgentStep::completed()}});
    cloud_.hold_approval_claims();
  }
  std::vector<std::string> completions() const {
    std::vector<std::string> bodies;
    for (const auto& r : cloud_.requests_on(kCompleteRoute)) bodies.push_back(r.body);
    return bodies;
  }
};

TEST_F(ApprovalRelayTest, TheQuestionGoesToTheCloudAndTheAnswerToTheRunWhichStreamsOn) {
  // The user answers while the device polls.
  cloud_.on_request([&](const testing::FakeCloudRequest& r) {
    if (r.route == kClaimRoute) cloud_.answer_approval_claims(answered_turn("yes"));
  });
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (OndrelApiRunOutcome{"Hello", std::nullopt}));
  EXPECT_EQ(completions(), std::vector<std::string>{std::string(kWaitingCompletion)});
  const auto approvals = agent_.requests_on("POST", "approval");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].run_id, "r1");
  EXPECT_EQ(approvals[0].body, R"({"choice":"yes"})");
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("Hel", 0, false), chunk("lo", 1, false), chunk("", 2, true)}));
  EXPECT_TRUE(approval_in_progress_);
  EXPECT_TRUE(logs_.contains("Posted Ondrel approval response and continued the live run turn_id=t1 ondrel_run_id=r1 "
                             "approval_choice=yes prompt=Ondrel needs your permission to proceed"));
}

TEST_F(ApprovalRelayTest, WithoutAnAnswerTheRunIsLeftPending) {
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (OndrelApiRunOutcome{"Hel", "r1"}));
  EXPECT_GE(cloud_.request_count(kClaimRoute), 1u);
  EXPECT_TRUE(agent_.requests_on("POST", "approval").empty());
  EXPECT_TRUE(agent_.wait_for_disconnects("r1", 1, 20s));  // the stream is closed; the run waits on
  EXPECT_TRUE(approval_in_progress_);
  EXPECT_TRUE(logs_.contains("Ondrel run is still waiting on an approval response turn_id=t1 ondrel_run_id=r1"));
}

TEST_F(ApprovalRelayTest, AnAnswerWithoutAChoiceFailsTheTurn) {
  cloud_.answer_approval_claims(answered_turn("  "));
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Gateway turn 't1' resumed without an approval choice.");
  EXPECT_TRUE(approval_in_progress_);
}

TEST_F(ApprovalRelayTest, AnUnpostedQuestionIsQueuedAndNotedInTheBridgeState) {
  cloud_.script(std::string(kCompleteRoute), FakeCloudResponse::json(500, "boom"));
  // Another task has saved a field of its own meanwhile; the driver's save keeps it.
  cloud::CloudBridgeState other = state_;
  other.last_telemetry_attempt_unix = 42;
  ASSERT_TRUE(cloud::save_cloud_bridge_state(config_.bridge_state_path, other));

  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, (OndrelApiRunOutcome{"Hel", "r1"}));
  EXPECT_EQ(cloud_.request_count(kClaimRoute), 0u);
  const auto queued = outbox();
  ASSERT_EQ(queued.entries.size(), 1u);
  const auto* entry = std::get_if<outbox::outbox_entry::GatewayTurnComplete>(&queued.entries[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->turn_id, "t1");
  EXPECT_EQ(common::json::to_compact(entry->request), kWaitingCompletion);
  const std::string expected_error = "Gateway turn approval-request state queued for retry: cloud request to " +
                                     url("/api/v1/devices/device-1/gateway-turns/t1/complete") +
                                     " returned HTTP 500: boom";
  auto saved = cloud::load_cloud_bridge_state(config_.bridge_state_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->last_error, expected_error);
  EXPECT_EQ(saved->last_telemetry_attempt_unix, std::optional<std::uint64_t>(42));
  EXPECT_EQ(state_.last_error, expected_error);
  EXPECT_TRUE(logs_.contains("Failed to persist Ondrel approval-request state; queueing retry turn_id=t1 ondrel_run_id=r1"));
}

class InterruptAndSteerTest : public ApiRunTest {
 protected:
  // The poll before the first line finds nothing; the one after it finds `signals`.
  void signal_after_first_line(std::string signals) {
    cloud_.script(std::string(kSignalsRoute), FakeCloudResponse::empty(204));
    cloud_.script(std::string(kSignalsRoute), FakeCloudResponse::json(200, std::move(signals)));
  }
  // r1 sends "a" and then holds until stopped, when it sends "b", "c", the completion and "d".
  void script_interruptible_run(int stop_status) {
    FakeAgentRun run{{FakeAgentStep::delta("a"), FakeAgentStep::hold()}};
    for (const char* late : {"b", "c"}) run.after_stop.push_back(FakeAgentStep::delta(late).bytes);
    run.after_stop.push_back(FakeAgentStep::completed().bytes);
    run.after_stop.push_back(FakeAgentStep::delta("d").bytes);
    run.stop_status = stop_status;
    agent_.script_run("r1", run);
    agent_.script_start({200, R"({"run_id":"r1"})"});
  }
  std::vector<std::string> put_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : cloud_.requests_on(kRunIdRoute)) bodies.push_back(r.body);
    return bodies;
  }
};

TEST_F(InterruptAndSteerTest, AnInterruptStopsTheRunAndDrainsWhatFollowsIntoOneFinalChunk) {
  for (const int stop_status : {200, 404}) {
    SCOPED_TRACE(stop_status);
    cloud_.clear_requests();
    script_interruptible_run(stop_status);
    signal_after_first_line(R"({"interruptRequested":true})");
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, (OndrelApiRunOutcome{"abc", std::nullopt}));
    EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("bc", 1, true)}));
  }
  const auto stops = agent_.requests_on("POST", "stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].target, "/v1/runs/r1/stop");
  EXPECT_EQ(logs_.count("Interrupt signal received from cloud; calling Ondrel run stop turn_id=t1 ondrel_run_id=r1"), 2u);
  EXPECT_EQ(logs_.count("Failed to POST Ondrel run stop; completing turn as cancelled anyway turn_id=t1 detail="), 1u);
  EXPECT_EQ(logs_.count("Gateway turn interrupted; returning partial output for cancelled completion turn_id=t1 "
                        "ondrel_run_id=r1 response_chars=3"),
            2u);
}

TEST_F(InterruptAndSteerTest, SignalsWhileAnApprovalIsPendingAreIgnored) {
  signal_after_first_line(R"({"interruptRequested":true,"steerContent":"go","approvalPending":true})");
  cloud_.set_default(std::string(kSignalsRoute), FakeCloudResponse::json(200, R"({"steerContent":" \t "})"));
  agent_.set_default_run({{FakeAgentStep::delta("a"), FakeAgentStep::delta("b"), FakeAgentStep::completed()}});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "ab");
  EXPECT_TRUE(agent_.requests_on("POST", "stop").empty());
  EXPECT_EQ(start_bodies().size(), 1u);  // a blank steer is no steer either
}

TEST_F(InterruptAndSteerTest, AnInterruptWinsOverASteer) {
  script_interruptible_run(200);
  signal_after_first_line(R"({"interruptRequested":true,"steerContent":"go"})");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "abc");
  EXPECT_EQ(agent_.requests_on("POST", "stop").size(), 1u);
  EXPECT_EQ(start_bodies().size(), 1u);
}

TEST_F(InterruptAndSteerTest, ASteerReplacesTheRunUnderTheSameTurn) {
  agent_.script_run("r1", {{FakeAgentStep::delta("a"), FakeAgentStep::hold()}});
  agent_.script_run("r2", {{FakeAgentStep::delta("b"), FakeAgentStep::completed()}});
  agent_.script_start({200, R"({"run_id":"r1"})"});
  agent_.script_start({200, R"({"run_id":"r2"})"});
  signal_after_first_line(R"({"steerContent":"  fix it  "})");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "ab");
  ASSERT_EQ(start_bodies().size(), 2u);
  EXPECT_EQ(start_bodies()[1], R"({"input":"[steer] fix it","model":"m","session_id":"S","timeout":180})");
  EXPECT_EQ(put_bodies(), std::vector<std::string>{R"({"ondrelRunId":"r2"})"});
  const auto puts = cloud_.requests_on(kRunIdRoute);
  EXPECT_EQ(puts[0].path, "/api/v1/devices/device-1/gateway-turns/t1/ondrel-run-id");
  EXPECT_EQ(puts[0].signature_valid, std::optional<bool>(true));
  EXPECT_TRUE(agent_.wait_for_disconnects("r1", 1, 20s));
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("b", 1, false), chunk("", 2, true)}));
  EXPECT_EQ(streamed_, 3u);
  EXPECT_TRUE(logs_.contains("Steer signal received; closing current SSE stream and starting new run turn_id=t1 "
                             "ondrel_run_id=r1 steer_content_chars=10"));
  EXPECT_TRUE(logs_.contains(
      "Steer close+restart: subscribed to new Ondrel run, continuing under same cloud turn ID turn_id=t1 ondrel_run_id=r2"));
}

TEST_F(InterruptAndSteerTest, ASteerSeenAtCompletionGivesTheFirstRunNoFinalChunk) {
  timings_.signals_spacing = 1h;  // one poll per subscription, then the check at completion
  cloud_.script(std::string(kSignalsRoute), FakeCloudResponse::empty(204));
  cloud_.script(std::string(kSignalsRoute), FakeCloudResponse::json(200, R"({"steerContent":"more"})"));
  agent_.script_run("r1", {{FakeAgentStep::delta("a"), FakeAgentStep::completed("a")}});
  agent_.script_run("r2", {{FakeAgentStep::delta("b"), FakeAgentStep::completed()}});
  agent_.script_start({200, R"({"run_id":"r1"})"});
  agent_.script_start({200, R"({"run_id":"r2"})"});
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "ab");
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("b", 1, false), chunk("", 2, true)}));
  EXPECT_TRUE(logs_.contains("Steer signal detected on run.completed; starting new run with steer content instead of "
                             "completing turn_id=t1 ondrel_run_id=r1 steer_content_chars=4"));
  EXPECT_FALSE(logs_.contains("Steer signal received"));
}

TEST_F(InterruptAndSteerTest, ASteerRunThatCannotStartEndsWithAFinalChunkAndTheStartError) {
  agent_.script_run("r1", {{FakeAgentStep::delta("a"), FakeAgentStep::hold()}});
  agent_.script_start({200, R"({"run_id":"r1"})"});
  agent_.script_start({500, "busy"});
  signal_after_first_line(R"({"steerContent":"x"})");
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "Ondrel API server POST to " + agent_.base_url() + "/v1/runs failed: HTTP status 500");
  EXPECT_EQ(chunks(), (std::vector<std::string>{chunk("a", 0, false), chunk("", 1, true)}));
  EXPECT_TRUE(put_bodies().empty());
  EXPECT_TRUE(logs_.contains("Steer close+restart failed to start new run; completing as failed turn_id=t1 detail="));
}

TEST_F(InterruptAndSteerTest, AFailedRunIdUpdateIsLoggedAndTheNewRunStreamsOn) {
  cloud_.script(std::string(kRunIdRoute), FakeCloudResponse::json(500, "no"));
  agent_.script_run("r1", {{FakeAgentStep::delta("a"), FakeAgentStep::hold()}});
  agent_.script_run("r2", {{FakeAgentStep::delta("b"), FakeAgentStep::completed()}});
  agent_.script_start({200, R"({"run_id":"r1"})"});
  agent_.script_start({200, R"({"run_id":"r2"})"});
  signal_after_first_line(R"({"steerContent":"x"})");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->final_text, "ab");
  EXPECT_TRUE(logs_.contains(
      "Failed to update cloud OndrelRunId after steer; continuing with new run turn_id=t1 ondrel_run_id=r2 detail="));
}

TEST_F(InterruptAndSteerTest, AfterASteerAFailedSubscriptionIsReturnedWithoutAFreshRun) {
  turn_.ondrel_run_id = "r0";  // a run id without a choice: a new run, with the fallback armed
  FakeAgentRun gone;
  gone.events_status = 404;
  agent_.script_run("r1", {{FakeAgentStep::delta("a"), FakeAgentStep::hold()}});
  agent_.script_run("r2", gone);
  agent_.script_start({200, R"({"run_id":"r1"})"});
  agent_.script_start({200, R"({"run_id":"r2"})"});
  signal_after_first_line(R"({"steerContent":"x"})");
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "Ondrel API server SSE GET to " + agent_.base_url() + "/v1/runs/r2/events failed: HTTP status 404");
  EXPECT_EQ(start_bodies().size(), 2u);
}

}  // namespace
}  // namespace velk::daemon::gateway
