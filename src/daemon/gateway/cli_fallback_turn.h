#pragma once
// What the gateway-turn pass does with the outcome of a turn run through the agent's command
// line: clean the answer of the directive the agent echoes back, record and announce the agent
// session the CLI reported, or turn a failure into the detail of the turn's failure report.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/gateway/ondrel_chat_turn.h"
#include "daemon/reports/turn_records.h"

namespace velk::daemon::gateway {

struct CliFallbackTurnContext {
  std::chrono::steady_clock::time_point started;  // when the pass claimed the turn (current_clock())
  std::string device_id;
  std::string turn_id;
  std::string cloud_session_id;  // the turn's sessionId
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_name;
  std::optional<std::string> model_provider;
  std::optional<std::string> model_name;
  std::string session_used;  // the agent session passed to the CLI, possibly empty
  const foundation::CloudSyncConfig& cloud;
  cloud::CloudBridgeState& bridge_state;  // the pass's working copy; a new credential lands here
};

// The answer without the echoed application-tags directive, memory instruction and application
// context list, and without the CLI's session status lines; blank lines trimmed at both ends and
// runs of them kept to one.
std::string strip_echoed_application_directive(std::string_view answer);

// The turn's final text. When the CLI reported a session other than the one used, it is mapped to
// the cloud session and announced to the cloud; neither failure changes the result.
std::string finish_cli_fallback_turn(const CliFallbackTurnContext& context, const OndrelChatTurnResult& result);

// Logs the failed run and returns its detail ("Ondrel chat turn failed: ..." cut to 200
// characters, or "<redacted>"). It calls no cloud: the pass reports the failure once, with
// cli_fallback_failure_completion, and queues that report when its post fails.
std::string fail_cli_fallback_turn(const CliFallbackTurnContext& context, const foundation::DaemonError& error);

// The final completion that reports a failed command-line run.
reports::CompleteGatewayTurnRequest cli_fallback_failure_completion(std::string_view detail);

// POST "/api/v1/devices/{device_id}/ondrel/sessions/sync" with
// {"ondrelSessionIds":[ondrel_session_id],"sessionId":cloud_session_id}; the answer is not read.
cloud::CloudResult<void> post_ondrel_session_sync(const foundation::CloudSyncConfig& config,
                                                  std::string_view device_id, std::string_view cloud_session_id,
                                                  std::string_view ondrel_session_id, std::string_view credential);

}  // namespace velk::daemon::gateway
