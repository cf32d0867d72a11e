#pragma once
// The records of claiming a gateway turn and polling its signals: the claimed turn (only ever
// read, never stored), the claim answer, the signals answer, and the claim request, which goes
// out as a generic JSON object so that its keys come in byte order.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_record.h"

namespace velk::daemon::gateway {

struct CloudGatewayTurn {
  std::string id;
  std::string session_id;  // the cloud chat session
  std::string device_id;
  std::string state;
  std::string content;  // the user's message
  std::string created_at_iso;
  std::string updated_at_iso;
  std::optional<std::string> ondrel_session_id;
  std::optional<std::string> ondrel_run_id;  // a run left waiting for approval by an earlier pass
  std::optional<std::string> approval_choice;
  std::optional<std::vector<common::json::Value>> conversation_history;
  std::string profile_id;
  std::string profile_name;
  std::string model_provider;
  std::string model_name;
  std::optional<std::string> context;
  bool operator==(const CloudGatewayTurn&) const = default;
};

struct ClaimGatewayTurnResponse {
  CloudGatewayTurn turn;
  std::optional<std::string> operation_id;
  bool interrupt_requested = false;  // read, not acted on
  std::optional<std::string> steer_content;  // read, not acted on
  bool operator==(const ClaimGatewayTurnResponse&) const = default;
};

struct GatewayTurnSignalsResponse {
  bool interrupt_requested = false;
  std::optional<std::string> steer_content;
  bool approval_pending = false;
  bool operator==(const GatewayTurnSignalsResponse&) const = default;
};

struct ClaimGatewayTurnRequest {
  std::optional<std::string> turn_id;
  std::optional<std::string> operation_id;
  std::optional<std::string> ondrel_run_id;
  bool approval_only = false;
  bool operator==(const ClaimGatewayTurnRequest&) const = default;
};

// The request as a JSON object: each text only when present, "approvalOnly" only when true.
inline common::json::Value claim_gateway_turn_request_value(const ClaimGatewayTurnRequest& request) {
  common::json::Value value = common::json::Value::object();
  if (request.approval_only) value["approvalOnly"] = true;
  if (request.ondrel_run_id) value["ondrelRunId"] = *request.ondrel_run_id;
  if (request.operation_id) value["operationId"] = *request.operation_id;
  if (request.turn_id) value["turnId"] = *request.turn_id;
  return value;
}

}  // namespace velk::daemon::gateway

template <>
struct velk::common::json::Record<velk::daemon::gateway::CloudGatewayTurn> {
  using R = velk::daemon::gateway::CloudGatewayTurn;
  static constexpr std::string_view name = "CloudGatewayTurn";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("id", &R::id),
                      required("sessionId", &R::session_id),
                      required("deviceId", &R::device_id),
                      required("state", &R::state),
                      required("content", &R::content),
                      required("createdAtIso", &R::created_at_iso),
                      required("updatedAtIso", &R::updated_at_iso),
                      optional("ondrelSessionId", &R::ondrel_session_id),
                      optional("ondrelRunId", &R::ondrel_run_id),
                      optional("approvalChoice", &R::approval_choice),
                      optional("conversationHistory", &R::conversation_history),
                      defaulted("profileId", &R::profile_id),
                      defaulted("profileName", &R::profile_name),
                      defaulted("modelProvider", &R::model_provider),
                      defaulted("modelName", &R::model_name),
                      optional("context", &R::context)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::gateway::ClaimGatewayTurnResponse> {
  using R = velk::daemon::gateway::ClaimGatewayTurnResponse;
  static constexpr std::string_view name = "ClaimGatewayTurnResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{required("turn", &R::turn),
                      optional("operationId", &R::operation_id),
                      defaulted("interruptRequested", &R::interrupt_requested),
                      optional("steerContent", &R::steer_content)};
  }
};

template <>
struct velk::common::json::Record<velk::daemon::gateway::GatewayTurnSignalsResponse> {
  using R = velk::daemon::gateway::GatewayTurnSignalsResponse;
  static constexpr std::string_view name = "GatewayTurnSignalsResponse";
  static constexpr auto fields() {
    using namespace velk::common::json::field;
    return std::tuple{defaulted("interruptRequested", &R::interrupt_requested),
                      optional("steerContent", &R::steer_content),
                      defaulted("approvalPending", &R::approval_pending)};
  }
};
