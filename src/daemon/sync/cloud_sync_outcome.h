#pragma once
// What one finished sync cycle tells the work loop, in the order the loop logs it.

#include <cstdint>
#include <string>

namespace velk::daemon::sync {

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
