#pragma once
// Posting one telemetry report as the device: a single signed request, nothing more. The caller
// runs it inside device_authenticated_cloud_call and queues the report when it fails.

#include <string_view>

#include "daemon/cloud/cloud_request_error.h"
#include "daemon/foundation/daemon_settings.h"
#include "daemon/health/telemetry_records.h"

namespace velk::daemon::cloud {

// POST "/api/v1/devices/{device_id}/telemetry" with the compact report. 204 is the empty-body error.
CloudResult<health::DeviceTelemetryIngestResponse> post_telemetry(const foundation::CloudSyncConfig& config,
                                                                 std::string_view device_id,
                                                                 const health::DeviceTelemetryIngestRequest& request,
                                                                 std::string_view credential);

}  // namespace velk::daemon::cloud
