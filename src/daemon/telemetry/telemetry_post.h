#pragma once
// Posting one telemetry report as the device: a single signed request, nothing more. The caller
// runs it inside device_authenticated_cloud_call and queues the report when it fails.

#include <string_view>

#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/telemetry/telemetry_records.h"

namespace velk::daemon::telemetry {

// POST "/api/v1/devices/{device_id}/telemetry" with the compact report. 204 is the empty-body error.
cloud::CloudResult<DeviceTelemetryIngestResponse> post_telemetry(const foundation::CloudSyncConfig& config,
                                                                  std::string_view device_id,
                                                                  const DeviceTelemetryIngestRequest& request,
                                                                  std::string_view credential);

}  // namespace velk::daemon::telemetry
