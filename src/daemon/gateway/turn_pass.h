#pragma once
// What one blocking gateway-turn pass receives (owned copies, handed to the blocking pool) and
// what the work loop logs when it collects the finished turn task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/gateway/api_run_timings.h"

namespace velk::daemon::gateway {

struct GatewayTurnPassInputs {
  foundation::CloudSyncConfig cloud;
  std::filesystem::path state_path;           // bootstrap state
  std::filesystem::path setup_root;
  std::filesystem::path cli_executable_path;  // from foundation::cli_executable_path()
  std::chrono::seconds gateway_turn_timeout{};
};

struct CloudGatewayTurnOutcome {
  std::string turn_id;
  std::string session_id;
  std::string state;
  std::uint64_t streamed_chunks = 0;
  bool queued_for_retry = false;
  bool operator==(const CloudGatewayTurnOutcome&) const = default;
};

inline constexpr std::size_t kGatewayTurnPieceBytes = 4096;
inline constexpr std::size_t kGatewayTurnCompletionChars = 3500;

// Claims at most one gateway turn and carries it to its end: runtime selection, session-folder
// snapshots, the agent API run or the command-line road, chunks, completion, outbox and bridge
// state. None when the setup is not complete, the device has no id, or the cloud has no turn.
// `timings` bound the API run's waits (the defaults in production).
foundation::Result<std::optional<CloudGatewayTurnOutcome>> process_cloud_gateway_turn_once_blocking(
    const GatewayTurnPassInputs& inputs, const ApiRunTimings& timings = {});

// The text in pieces of at most `max_bytes` bytes, cut only between characters; none for an
// empty text.
std::vector<std::string> gateway_turn_text_pieces(std::string_view text,
                                                  std::size_t max_bytes = kGatewayTurnPieceBytes);

}  // namespace velk::daemon::gateway
