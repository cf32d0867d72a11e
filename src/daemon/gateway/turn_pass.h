#pragma once
// What one blocking gateway-turn pass receives (owned copies, handed to the blocking pool) and
// what the work loop logs when it collects the finished turn task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_settings.h"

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

}  // namespace velk::daemon::gateway
