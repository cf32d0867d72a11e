#include "daemon/gateway/turn_claim.h"

#include <gtest/gtest.h>

#include "daemon/foundation/clock.h"
#include "daemon/gateway/api_run_test_support.h"

namespace velk::daemon::gateway {
namespace {

using namespace test_support;
using testing::FakeCloudResponse;
using testing::FakeGatewayTurn;

class TurnClaimTest : public CloudDeviceTest {
 protected:
  std::string claim_url() const { return url("/api/v1/devices/device-1/gateway-turns/claim-next"); }
};

TEST_F(TurnClaimTest, OrdinaryClaimIsTheTwoBytesOfAnEmptyObjectSigned) {
  auto claimed = claim_next_gateway_turn(config_, kDeviceId, std::nullopt, credential_);
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_FALSE(*claimed);  // the fake has nothing queued: 204
  const auto requests = cloud_.requests_on(kClaimRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].signature_valid, std::optional<bool>(true));
}

TEST_F(TurnClaimTest, SignalsAreAGetWithoutBodyOrContentTypeSignedOverTheEmptyInput) {
  cloud_.script(std::string(kSignalsRoute), FakeCloudResponse::json(200, R"({"approvalPending":true})"));
  auto signals = fetch_gateway_turn_signals(config_, kDeviceId, "t1", credential_);
  ASSERT_TRUE(signals) << signals.error().message;
  ASSERT_TRUE(*signals);
  EXPECT_TRUE((*signals)->approval_pending);
  const auto requests = cloud_.requests_on(kSignalsRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/devices/device-1/gateway-turns/t1/signals");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].header("Content-Type"));
  EXPECT_EQ(requests[0].raw_head.find("Content-Length"), std::string::npos);
  // The fake verifies the signature over the SHA-256 of what it received: the empty input.
  EXPECT_EQ(requests[0].signature_valid, std::optional<bool>(true));
}

TEST_F(TurnClaimTest, ApprovalOnlyClaimIsByteExact) {
  const ClaimGatewayTurnRequest request{"t1", std::nullopt, "r1", true};
  ASSERT_TRUE(claim_next_gateway_turn(config_, kDeviceId, request, credential_));
  const auto requests = cloud_.requests_on(kClaimRoute);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"approvalOnly":true,"ondrelRunId":"r1","turnId":"t1"})");
  EXPECT_EQ(requests[0].signature_valid, std::optional<bool>(true));
}

constexpr std::string_view kTurn =
    R"({"id":"t1","sessionId":"S","deviceId":"device-1","state":"claimed","content":"Hi",)"
    R"("createdAtIso":"2024-01-01T00:00:00Z","updatedAtIso":"2024-01-01T00:00:00Z"})";

std::string claim_with(std::string_view turn) { return R"({"turn":)" + std::string(turn) + "}"; }

// The turn above with one member replaced or added.
std::string turn_with(std::string_view member) {
  std::string turn(kTurn);
  turn.insert(turn.size() - 1, "," + std::string(member));
  return turn;
}

TEST_F(TurnClaimTest, AnswerReading) {
  struct Case {
    std::string name;
    std::string route;
    FakeCloudResponse response;
    // Success: checks on the record (absent when none); failure: texts the error holds.
    std::function<void(const std::optional<ClaimGatewayTurnResponse>&)> claim_check;
    std::function<void(const std::optional<GatewayTurnSignalsResponse>&)> signals_check;
    std::vector<std::string> error_texts;
    std::optional<std::uint16_t> error_status;
  };
  const std::string claim(kClaimRoute);
  const std::string signals(kSignalsRoute);
  const std::vector<Case> cases = {
      {.name = "204 with a body gives no turn", .route = claim,
       .response = FakeCloudResponse::json(204, claim_with(kTurn)),
       .claim_check = [](const auto& r) { EXPECT_FALSE(r); }},
      {.name = "200 with only blanks and line breaks", .route = claim,
       .response = FakeCloudResponse::json(200, "  \r\n\n\t "),
       .error_texts = {claim_url() + " returned HTTP 200 with an empty body; expected JSON"}, .error_status = 200},
      {.name = "an object followed by a word",
       .route = claim,
       .response = FakeCloudResponse::json(200, claim_with(kTurn) + " trailing"),
       .claim_check =
           [](const auto& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->turn.id, "t1");
           }},
      {.name = "two objects in a row give the first",
       .route = claim,
       .response = FakeCloudResponse::json(200, claim_with(kTurn) + claim_with(turn_with(R"("id":"t2")"))),
       .claim_check =
           [](const auto& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->turn.id, "t1");
           }},
      {.name = "a turn without content",
       .route = claim,
       .response = FakeCloudResponse::json(200, claim_with(R"({"id":"t1","sessionId":"S","deviceId":"d","state":"s",)"
                                                           R"("createdAtIso":"x","updatedAtIso":"y"})")),
       .error_texts = {"strict error: missing field `content` at line 1",
                       "lenient error: missing field `content` at line 1"},
       .error_status = 200},
      {.name = "a null turn", .route = claim, .response = FakeCloudResponse::json(200, R"({"turn":null})"),
       .error_texts = {"invalid type: null, expected struct CloudGatewayTurn"}, .error_status = 200},
      {.name = "a missing turn", .route = claim, .response = FakeCloudResponse::json(200, R"({"operationId":"op"})"),
       .error_texts = {"missing field `turn`"}, .error_status = 200},
      {.name = "a null modelName", .route = claim,
       .response = FakeCloudResponse::json(200, claim_with(turn_with(R"("modelName":null)"))),
       .error_texts = {"invalid type: null, expected a string"}, .error_status = 200},
      {.name = "a null ondrelSessionId, an absent modelName, unknown keys",
       .route = claim,
       .response = FakeCloudResponse::json(
           200, R"({"x":{"y":[1]},"turn":)" + turn_with(R"("ondrelSessionId":null,"future":true)") + "}"),
       .claim_check =
           [](const auto& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->turn.ondrel_session_id, std::nullopt);
             EXPECT_EQ(r->turn.model_name, "");
             EXPECT_EQ(r->turn.conversation_history, std::nullopt);
             EXPECT_FALSE(r->interrupt_requested);
           }},
      {.name = "the 16-element array form",
       .route = claim,
       .response =
           FakeCloudResponse::json(200, R"({"turn":["t1","S","device-1","claimed","Hi","c","u",null,"r1","yes",)"
                                        R"([{"role":"user"}],"p","P","mp","mn"," ctx "]})"),
       .claim_check =
           [](const auto& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->turn.content, "Hi");
             EXPECT_EQ(r->turn.ondrel_session_id, std::nullopt);
             EXPECT_EQ(r->turn.ondrel_run_id, "r1");
             EXPECT_EQ(r->turn.approval_choice, "yes");
             ASSERT_TRUE(r->turn.conversation_history);
             EXPECT_EQ(r->turn.conversation_history->size(), 1u);
             EXPECT_EQ(r->turn.model_name, "mn");
             EXPECT_EQ(r->turn.context, " ctx ");
           }},
      {.name = "the answer itself as an array, trailing optional values left out",
       .route = claim,
       .response = FakeCloudResponse::json(200, R"([["t1","S","d","s","Hi","c","u"],"op"])"),
       .claim_check =
           [](const auto& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->turn.id, "t1");
             EXPECT_EQ(r->turn.profile_id, "");
             EXPECT_EQ(r->operation_id, "op");
             EXPECT_FALSE(r->interrupt_requested);
           }},
      {.name = "a turn array without its required values", .route = claim,
       .response = FakeCloudResponse::json(200, R"({"turn":["t1","S"]})"),
       .error_texts = {"invalid length 2, expected struct CloudGatewayTurn with 16 elements"}, .error_status = 200},
      {.name = "an empty answer array", .route = claim, .response = FakeCloudResponse::json(200, "[]"),
       .error_texts = {"invalid length 0, expected struct ClaimGatewayTurnResponse with 4 elements"},
       .error_status = 200},
      {.name = "a repeated key", .route = claim,
       .response = FakeCloudResponse::json(200, claim_with(turn_with(R"("id":"t2")"))),
       .error_texts = {"duplicate field `id`"}, .error_status = 200},
      {.name = "a null interruptRequested fails the signals read", .route = signals,
       .response = FakeCloudResponse::json(200, R"({"interruptRequested":null})"),
       .error_texts = {"invalid type: null, expected a boolean"}, .error_status = 200},
      {.name = "an empty signals object",
       .route = signals,
       .response = FakeCloudResponse::json(200, "{}"),
       .signals_check =
           [](const auto& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(*r, GatewayTurnSignalsResponse{});
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.script(c.route, c.response);
    std::optional<cloud::CloudRequestError> error;
    if (c.route == claim) {
      auto result = claim_next_gateway_turn(config_, kDeviceId, std::nullopt, credential_);
      if (result && c.claim_check) c.claim_check(*result);
      if (!result) error = result.error();
    } else {
      auto result = fetch_gateway_turn_signals(config_, kDeviceId, "t1", credential_);
      if (result && c.signals_check) c.signals_check(*result);
      if (!result) error = result.error();
    }
    ASSERT_EQ(error.has_value(), !c.error_texts.empty()) << (error ? error->message : "no error");
    if (!error) continue;
    for (const auto& text : c.error_texts) EXPECT_NE(error->message.find(text), std::string::npos) << error->message;
    EXPECT_EQ(error->status, c.error_status);
  }
}

TEST_F(TurnClaimTest, TrailingBytesAreWarnedWithTheLeadingValueLengthAndTheBodyLength) {
  const std::string object = claim_with(kTurn);
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, "\n " + object + " trailing \n"));
  auto claimed = claim_next_gateway_turn(config_, kDeviceId, std::nullopt, credential_);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ(logs_.count("cloud response had trailing bytes after JSON; parsed the leading value leniently"), 1u);
  EXPECT_TRUE(logs_.contains(" consumed_bytes=" + std::to_string(object.size()) + " "));
  EXPECT_TRUE(logs_.contains(" body_len=" + std::to_string(object.size() + 9)));
}

class ApprovalWaitTest : public CloudDeviceTest {
 protected:
  ApprovalWaitTest() { timings_.approval_wait = 3s; }

  foundation::Result<std::optional<ClaimGatewayTurnResponse>> wait() {
    return wait_for_gateway_turn_approval_response(config_, kDeviceId, "t1", "r1", state_, timings_);
  }
  void answer(FakeGatewayTurn turn) {
    cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(200, turn.claim_answer(kDeviceId)));
  }
  static FakeGatewayTurn turn(std::string id, std::optional<std::string> run, std::optional<std::string> choice) {
    FakeGatewayTurn t;
    t.id = std::move(id);
    t.ondrel_run_id = std::move(run);
    t.approval_choice = std::move(choice);
    return t;
  }

  // Sleeping moves this clock at once, so polls come back to back and the deadline is exact.
  foundation::ManualClock clock_;
  foundation::ScopedClock scoped_{clock_};
  ApiRunTimings timings_;  // polls 750 ms apart
};

TEST_F(ApprovalWaitTest, ThreeNoContentAnswersThenTheAnswerReturnsIt) {
  for (int i = 0; i < 3; ++i) cloud_.script(std::string(kClaimRoute), FakeCloudResponse::empty(204));
  answer(turn("t1", "r1", "yes"));
  auto answered = wait();
  ASSERT_TRUE(answered) << answered.error().to_string();
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->turn.approval_choice, "yes");
  const auto claims = cloud_.requests_on(kClaimRoute);
  ASSERT_EQ(claims.size(), 4u);
  for (const auto& c : claims) EXPECT_EQ(c.body, R"({"approvalOnly":true,"ondrelRunId":"r1","turnId":"t1"})");
}

TEST_F(ApprovalWaitTest, AServerErrorEndsTheWaitWithIt) {
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::json(500, "boom"));
  answer(turn("t1", "r1", "yes"));
  auto answered = wait();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().to_string(),
            "cloud request to " + url("/api/v1/devices/device-1/gateway-turns/claim-next") + " returned HTTP 500: boom");
  EXPECT_EQ(cloud_.request_count(kClaimRoute), 1u);
}

TEST_F(ApprovalWaitTest, ARejectionCuredByARotatedCredentialDoesNotEndIt) {
  rotate_credential_in_file(403);
  cloud_.script(std::string(kClaimRoute), FakeCloudResponse::empty(204));
  answer(turn("t1", "r1", "yes"));
  auto answered = wait();
  ASSERT_TRUE(answered) << answered.error().to_string();
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->turn.approval_choice, "yes");
  EXPECT_NE(state_.device_credential, credential_);  // the copy now holds the rotated one
  EXPECT_EQ(cloud_.request_count(kClaimRoute), 3u);  // rejected, retried (204), then the answer
}

TEST_F(ApprovalWaitTest, AnswersForAnotherTurnOrRunArePolledPast) {
  answer(turn("t9", "r1", "no"));
  answer(turn("t1", "r7", "no"));
  answer(turn("t1", std::nullopt, "yes"));  // the waiting turn, naming no run
  auto answered = wait();
  ASSERT_TRUE(answered) << answered.error().to_string();
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->turn.approval_choice, "yes");
  EXPECT_EQ(logs_.count("Ignored approval answer for another gateway turn or run"), 2u);
  EXPECT_TRUE(logs_.contains("turn_id=t1 ondrel_run_id=r1 claimed_turn_id=t9 claimed_run_id=r1"));
  EXPECT_TRUE(logs_.contains("turn_id=t1 ondrel_run_id=r1 claimed_turn_id=t1 claimed_run_id=r7"));
}

TEST_F(ApprovalWaitTest, NoContentUntilTheDeadlineGivesNoAnswer) {
  auto answered = wait();
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_FALSE(*answered);
  // Polls at 0, 0.75, 1.5 and 2.25 s; at 3 s the deadline has come.
  EXPECT_EQ(cloud_.request_count(kClaimRoute), 4u);
}

TEST_F(ApprovalWaitTest, TheFakesApprovalModeAnswersOnlyOnceTheChoiceIsSet) {
  cloud_.hold_approval_claims();
  FakeGatewayTurn ordinary = turn("t5", std::nullopt, std::nullopt);
  cloud_.queue_gateway_turn(ordinary);
  int polls = 0;
  cloud_.on_request([&](const testing::FakeCloudRequest& r) {
    if (r.route == kClaimRoute && ++polls == 2) cloud_.answer_approval_claims(turn("t1", "r1", "yes"));
  });
  auto answered = wait();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ((*answered)->turn.approval_choice, "yes");
  EXPECT_EQ(polls, 3);
  // The ordinary claim still finds its queued turn.
  auto claimed = claim_next_gateway_turn(config_, kDeviceId, std::nullopt, credential_);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->turn.id, "t5");
}

}  // namespace
}  // namespace velk::daemon::gateway
