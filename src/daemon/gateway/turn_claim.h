#pragma once
// The device's side of claiming a gateway turn, polling its signals and waiting for the user's
// answer to an approval request. Each request is signed as the device; answers are read
// leniently (a leading JSON value followed by other text is taken, with a warning).

#include <optional>
#include <string_view>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/gateway/api_run_timings.h"
#include "daemon/gateway/turn_claim_records.h"

namespace velk::daemon::gateway {

// POST ".../gateway-turns/claim-next" with "{}", or with the request's JSON object. None on 204.
cloud::CloudResult<std::optional<ClaimGatewayTurnResponse>> claim_next_gateway_turn(
    const foundation::CloudSyncConfig& config, std::string_view device_id,
    const std::optional<ClaimGatewayTurnRequest>& request, std::string_view credential);

// GET ".../gateway-turns/{turn_id}/signals", without body. None on 204.
cloud::CloudResult<std::optional<GatewayTurnSignalsResponse>> fetch_gateway_turn_signals(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view turn_id,
    std::string_view credential);

// Re-claims the turn with an approval-only request every `approval_poll` until the cloud
// answers with this turn (and this run, when the answer names one) or `approval_wait` has
// passed (none). An answer for another turn or run is logged and polled past, like a 204. A
// failed poll ends the wait with its error. The credential handling may change `state`.
foundation::Result<std::optional<ClaimGatewayTurnResponse>> wait_for_gateway_turn_approval_response(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view turn_id,
    std::string_view run_id, cloud::CloudBridgeState& state, const ApiRunTimings& timings = {});

}  // namespace velk::daemon::gateway
