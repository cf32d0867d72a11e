#include "daemon/gateway/turn_claim.h"

#include <string>

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/clock.h"
#include "daemon/foundation/log.h"

namespace velk::daemon::gateway {

cloud::CloudResult<std::optional<ClaimGatewayTurnResponse>> claim_next_gateway_turn(
    const foundation::CloudSyncConfig& config, std::string_view device_id,
    const std::optional<ClaimGatewayTurnRequest>& request, std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(cloud::CloudEndpointId::GatewayTurnClaimNext);
  const std::string path = cloud::fill_path_template(endpoint.path_template, {device_id});
  const common::json::Value body =
      request ? claim_gateway_turn_request_value(*request) : common::json::Value::object();
  return cloud::signed_request_json_or_none<ClaimGatewayTurnResponse>(config, endpoint.method, path, body,
                                                                      credential);
}

cloud::CloudResult<std::optional<GatewayTurnSignalsResponse>> fetch_gateway_turn_signals(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view turn_id,
    std::string_view credential) {
  const auto& endpoint = cloud::cloud_endpoint(cloud::CloudEndpointId::GatewayTurnSignals);
  const std::string path = cloud::fill_path_template(endpoint.path_template, {device_id, turn_id});
  return cloud::signed_request_json_or_none<GatewayTurnSignalsResponse>(config, endpoint.method, path,
                                                                        cloud::NoBody{}, credential);
}

namespace {

// Only the waiting turn's own answer ends the wait: a record for another turn, or for another
// run of it, would hand this run someone else's decision.
bool answers_waiting_run(const ClaimGatewayTurnResponse& claimed, std::string_view turn_id,
                         std::string_view run_id) {
  if (claimed.turn.id != turn_id) return false;
  return !claimed.turn.ondrel_run_id || *claimed.turn.ondrel_run_id == run_id;
}

}  // namespace

foundation::Result<std::optional<ClaimGatewayTurnResponse>> wait_for_gateway_turn_approval_response(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view turn_id,
    std::string_view run_id, cloud::CloudBridgeState& state, const ApiRunTimings& timings) {
  auto& clock = foundation::current_clock();
  const auto deadline = clock.steady_now() + timings.approval_wait;
  const ClaimGatewayTurnRequest request{std::string(turn_id), std::nullopt, std::string(run_id), true};
  while (clock.steady_now() < deadline) {
    auto claimed = cloud::device_authenticated_cloud_call(config, state, [&](const std::string& credential) {
      return claim_next_gateway_turn(config, device_id, request, credential);
    });
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (*claimed) {
      if (answers_waiting_run(**claimed, turn_id, run_id)) return std::move(*claimed);
      foundation::log::warn("Ignored approval answer for another gateway turn or run",
                            {{"turn_id", std::string(turn_id)},
                             {"ondrel_run_id", std::string(run_id)},
                             {"claimed_turn_id", (*claimed)->turn.id},
                             {"claimed_run_id", (*claimed)->turn.ondrel_run_id.value_or("")}});
    }
    clock.sleep_for(timings.approval_poll);
  }
  return std::optional<ClaimGatewayTurnResponse>{};
}

}  // namespace velk::daemon::gateway
