#pragma once
// The "--runtime-cleanup-handoff" mode: run by the transient unit that the "runtime-cleanup" job
// scheduled, it takes the agent runtime off the device and starts the daemon service again.

#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::jobs {

struct RuntimeCleanupHandoff {
  std::string systemctl_bin;
  std::filesystem::path history_path;
  std::filesystem::path update_status_path;
  std::filesystem::path setup_root;
};

inline constexpr const char* kDefaultGatewayServiceUnitPath = "/etc/systemd/system/velk-ondrel-gateway.service";

// VELK_ONDREL_GATEWAY_SERVICE_UNIT_PATH as given (also when empty), else the default above.
std::filesystem::path gateway_service_unit_file_path();

// Stops, resets and disables the gateway unit (results ignored); removes the setup root's "phase3"
// and "runtime/ondrel" trees, the gateway unit file and the agent CLI; daemon-reload; stops and
// resets the daemon unit (ignored); removes the health history, the update status and the update
// history; starts the daemon unit, whose failure text is the error. Missing files are skipped; any
// other removal error ends the cleanup there. The staged setup files, the bootstrap state, the
// cloud bridge state and the outbox stay.
foundation::Status complete_runtime_cleanup_handoff(const RuntimeCleanupHandoff& handoff);

// Removes the file at `path`; a missing one is fine, anything else is an `Io` error naming it.
foundation::Status remove_file_if_exists(const std::filesystem::path& path);

}  // namespace velk::daemon::jobs
