#include "daemon/cloud/telemetry_post.h"

#include "daemon/cloud/cloud_endpoints.h"
#include "daemon/cloud/signed_request.h"

namespace velk::daemon::cloud {

CloudResult<health::DeviceTelemetryIngestResponse> post_telemetry(const foundation::CloudSyncConfig& config,
                                                                 std::string_view device_id,
                                                                 const health::DeviceTelemetryIngestRequest& request,
                                                                 std::string_view credential) {
  const auto& endpoint = cloud_endpoint(CloudEndpointId::Telemetry);
  return signed_request_json<health::DeviceTelemetryIngestResponse>(
      config, endpoint.method, fill_path_template(endpoint.path_template, {device_id}), request, credential);
}

}  // namespace velk::daemon::cloud
