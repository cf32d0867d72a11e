#pragma once
// Carries one claimed gateway turn through the agent runtime's run API: starts a run (or resumes
// the one the turn names), reads its event stream, posts every text delta to the cloud as a chunk
// at once (queueing it in the outbox when the post fails), relays the agent's approval requests
// and the user's answers, and stops or replaces the run on the cloud's interrupt and steer
// signals. Blocking; runs on the gateway-turn pass's thread.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/gateway/api_run_timings.h"
#include "daemon/gateway/ondrel_api_client.h"
#include "daemon/gateway/turn_claim_records.h"

namespace velk::daemon::gateway {

struct OndrelApiRunOutcome {
  // Every delta of the turn in arrival order, across all its runs; or the completion's output
  // when no delta came.
  std::string final_text;
  // Set when the run is left waiting for an approval answer.
  std::optional<std::string> pending_approval_run_id;
  bool operator==(const OndrelApiRunOutcome&) const = default;
};

// What the pass hands the driver besides the turn itself.
struct OndrelApiRunArgs {
  std::string prompt;      // the turn's "content"
  std::string session_id;  // the turn's "sessionId"
  std::optional<std::string> model;
  std::optional<std::string> resume_run_id;    // the turn's "ondrelRunId", when not empty
  std::optional<std::string> approval_choice;  // the turn's "approvalChoice", when not blank; untrimmed
};

// The arguments a turn gives by itself, with the model of the runtime selection.
OndrelApiRunArgs ondrel_api_run_args_for(const CloudGatewayTurn& turn, std::optional<std::string> model);

// The pass's side of the cloud: settings, device id, and its own copy of the bridge state, which
// the credential handling and the approval path may change (and save).
struct ApiRunCloud {
  const foundation::CloudSyncConfig& config;
  std::string device_id;
  cloud::CloudBridgeState& state;
};

// `streamed_chunks` counts the chunks posted or queued; `approval_in_progress` (the pass sets it
// to whether a choice was given) is set when the run resumes with a cached choice or the agent
// asks for an approval, and never cleared. Errors are not cut or redacted here.
foundation::Result<OndrelApiRunOutcome> run_ondrel_chat_via_api_runs(
    const OndrelApiServer& server, const CloudGatewayTurn& turn, const OndrelApiRunArgs& args, ApiRunCloud cloud,
    std::uint64_t& streamed_chunks, bool& approval_in_progress, const ApiRunTimings& timings = {});

// PUT the turn's new run id to the cloud after a steer restart, with the credential handling.
foundation::Status update_gateway_turn_ondrel_run_id(const foundation::CloudSyncConfig& config,
                                                     cloud::CloudBridgeState& state, std::string_view device_id,
                                                     std::string_view turn_id, std::string_view run_id);

// The JSON body of a turn's first run.
common::json::Value ondrel_run_request_body(const CloudGatewayTurn& turn, const OndrelApiRunArgs& args);

// The JSON body of the run that replaces the current one after a steer signal.
common::json::Value ondrel_steer_run_body(std::string_view steer_text, const OndrelApiRunArgs& args);

}  // namespace velk::daemon::gateway
