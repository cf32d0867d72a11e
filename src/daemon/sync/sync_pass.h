#pragma once
// What one sync pass receives (owned copies, handed to the blocking pool) and what it tells the
// work loop, in the order the loop logs it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/health_records.h"

namespace velk::daemon::sync {

struct SyncPassInputs {
  foundation::CloudSyncConfig cloud;
  std::filesystem::path state_path;  // bootstrap state
  std::filesystem::path setup_root;
  std::filesystem::path update_status_path;
  health::RuntimeHealthSnapshot snapshot;
  std::filesystem::path cli_executable_path;  // the configuration's field
};

struct CloudSyncOutcome {
  std::string device_id;
  std::string latest_health;
  std::uint32_t queued_job_count = 0;
  std::uint32_t queued_turn_count = 0;
  std::uint64_t pending_outbox_entries = 0;
  bool used_device_credential = false;
  bool operator==(const CloudSyncOutcome&) const = default;
};

}  // namespace velk::daemon::sync
