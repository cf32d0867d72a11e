#pragma once
// The terminal report of one remote job, POST "/api/v1/devices/{}/jobs/{}/device-status", sent as
// the device with the credential handling of device_authenticated_cloud_call. The job pass sends
// it directly; the outbox replay sends queued "job-status" entries with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/cloud/cloud_bridge_state.h"
#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/device_authenticated_call.h"
#include "daemon/cloud/signed_request.h"
#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/reports/job_records.h"

namespace velk::daemon::reports {

// Sends the report built from the four values; the answer must decode as a CloudRemoteJob and is
// dropped. The bridge state is changed (and saved) only by the credential handling.
inline foundation::Status post_job_terminal_state(const foundation::CloudSyncConfig& config,
                                                  cloud::CloudBridgeState& bridge_state, std::string_view device_id,
                                                  std::string_view job_id, std::string state,
                                                  std::int32_t progress_percent, std::string summary,
                                                  std::optional<std::string> ondrel_session_id) {
  const DeviceJobUpdateRequest request{std::move(state), progress_percent, std::move(summary),
                                       std::move(ondrel_session_id)};
  const std::string path = cloud::fill_path_template(
      cloud::cloud_endpoint(cloud::CloudEndpointId::JobDeviceStatus).path_template, {device_id, job_id});
  auto reported = cloud::device_authenticated_cloud_call(config, bridge_state, [&](const std::string& credential) {
    return cloud::signed_request_json<CloudRemoteJob>(config, "POST", path, request, credential);
  });
  if (!reported) return std::unexpected(std::move(reported.error()));
  return {};
}

}  // namespace velk::daemon::reports
