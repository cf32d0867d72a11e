#pragma once
// The file bridge's pass: claim the next file operation the cloud queued for the device, carry it
// out, and post its completion. The bridge task (core) runs the pass again and again on the
// blocking pool; the pass keeps nothing between runs, never writes the bridge state file and
// queues nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/bridges/device_file_operations.h"
#include "daemon/bridges/file_bridge_records.h"
#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"

namespace velk::daemon::bridges {

// A claimed operation whose claim answer went over the claim row's cap: only its id is known,
// read from the answer's first bytes. It is completed as failed, naming the transfer limit.
struct OversizedFileOperation {
  std::string operation_id;
  bool operator==(const OversizedFileOperation&) const = default;
};
using ClaimedFileOperation = std::variant<ClaimDeviceFileOperationResponse, OversizedFileOperation>;

// POST "/api/v1/devices/{device_id}/files/operations/claim-next" with "{}"; none on 204. The
// answer may carry a whole file, so it is read up to the claim row's larger cap. An answer over
// it whose first bytes name the operation gives OversizedFileOperation; one that does not, the
// empty-body error as any other answer over its cap.
cloud::CloudResult<std::optional<ClaimedFileOperation>> claim_next_file_operation(
    const foundation::CloudSyncConfig& config, std::string_view device_id, std::string_view credential);

// POST "/api/v1/devices/{device_id}/files/operations/{operation_id}/complete"; the answer is not read.
cloud::CloudResult<void> post_file_operation_complete(const foundation::CloudSyncConfig& config,
                                                      std::string_view device_id, std::string_view operation_id,
                                                      const CompleteDeviceFileOperationRequest& completion,
                                                      std::string_view credential);

// One pass: nothing while setup is incomplete, the cloud is not configured or no device id is
// known; else at most one operation claimed, run and completed, both calls made as the device
// (device_authenticated_cloud_call) on the pass's own copy of the bridge state.
foundation::Status tick_cloud_file_bridge(const foundation::RuntimeDaemonConfig& config);

// The pass the bridge task runs, over the task's own configuration copy.
std::function<foundation::Status()> make_file_bridge_pass(foundation::RuntimeDaemonConfig config);

}  // namespace velk::daemon::bridges
