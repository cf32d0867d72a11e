#pragma once
// The "factory-reset-device" job: back to onboarding, network access kept.

#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::jobs {

inline constexpr std::chrono::seconds kFactoryResetDeadline{10};
inline constexpr std::chrono::milliseconds kFactoryResetProbeInterval{100};

// Stops and resets "velk-ondrel-ble.service" (ignored), removes the bootstrap state, the marker
// and the three staged setup files (missing ones skipped), starts the BLE unit (its failure text
// is the error), then waits on the current clock until the BLE service has written a new bootstrap
// state file: "{state} was not recreated before the factory-reset timeout elapsed" after 10 s.
// The cloud bridge state, the outbox, the SSH block and the wallet and MCP secrets stay.
foundation::Status perform_cloud_factory_reset(const std::string& systemctl, const std::filesystem::path& bootstrap_state,
                                               const std::filesystem::path& bootstrap_complete_marker,
                                               const std::filesystem::path& setup_root);

}  // namespace velk::daemon::jobs
